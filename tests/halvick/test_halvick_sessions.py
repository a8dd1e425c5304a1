"""The session record, the shared instance, the constructor and the session operations."""

import dataclasses
import datetime
import os
import re
import threading
import time

import pytest

UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


# ---------------------------------------------------------------- SessionContext


def test_session_record_fields_defaults_and_to_dict(hv):
    cls = hv.SessionContext
    assert dataclasses.is_dataclass(cls) and cls.__doc__ == "Current session state."
    assert [f.name for f in dataclasses.fields(cls)] == [
        "agent_id", "session_id", "started_at", "last_activity", "working_memory", "recent_queries",
        "conversation_summary", "key_points"]
    before = datetime.datetime.now().isoformat()
    a, b = cls("ag", "s1"), cls("ag", "s2")
    after = datetime.datetime.now().isoformat()
    assert before <= a.started_at <= a.last_activity <= after  # local time, no zone
    assert a.working_memory == [] and a.working_memory is not b.working_memory
    assert a.recent_queries is not b.recent_queries and a.key_points is not b.key_points
    a.working_memory = [{"id": i} for i in range(3)]
    a.recent_queries = [f"q{i}" for i in range(7)]
    d = a.to_dict()
    assert list(d) == ["agent_id", "session_id", "started_at", "last_activity", "working_memory_count",
                       "recent_queries", "conversation_summary", "key_points"]
    assert d["working_memory_count"] == 3 and d["recent_queries"] == ["q2", "q3", "q4", "q5", "q6"]
    a.recent_queries = ["x"]
    assert a.to_dict()["recent_queries"] == ["x"]
    with pytest.raises(TypeError):
        cls("only-agent")


# ---------------------------------------------------------------- shared instance


def test_get_halvick_same_instance_until_another_root(hv, fresh_slot):
    first = hv.get_halvick()
    assert hv.get_halvick() is first and hv.get_halvick("") is first
    assert first.store.root_path == os.path.abspath("./.kelmora_data")
    x = str(fresh_slot / "x")
    on_x = hv.get_halvick(x)
    assert on_x is not first and on_x.store.root_path == x
    assert hv.get_halvick("") is on_x and hv.get_halvick(None) is on_x
    assert hv.get_halvick(str(fresh_slot / "y")) is not on_x


def test_get_halvick_same_root_keeps_instance_and_sessions(hv, fresh_slot):
    # Asking again for the root in use (in any spelling) must not drop the sessions.
    h = hv.get_halvick("data")
    sid = h.session_start("ag", auto_pull_context=False)["session_id"]
    for same in ("data", "./data", str(fresh_slot / "data"), "data/../data/"):
        assert hv.get_halvick(same) is h
    assert h._sessions["ag"].session_id == sid


def test_get_halvick_first_call_with_empty_root_uses_default(hv, fresh_slot):
    assert hv.get_halvick("").store.root_path == str(fresh_slot / ".kelmora_data")


def test_get_halvick_failed_constructor_keeps_previous(hv, fresh_slot):
    h = hv.get_halvick("data")
    (fresh_slot / "blocked").write_text("a file, not a folder")
    with pytest.raises(OSError):
        hv.get_halvick("blocked")
    assert hv._halvick is h and hv.get_halvick() is h


def test_get_halvick_concurrent_first_calls_share_one_instance(hv, fresh_slot):
    barrier = threading.Barrier(8)
    got = []

    def worker():
        barrier.wait()
        got.append(hv.get_halvick("shared"))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 8 and all(g is got[0] for g in got)


def test_constructor_members_are_plain_and_assignable(hv, root):
    h = hv.Halvick(root)
    assert type(h.store) is hv.LocalWendrel and h.store.root_path == root
    assert type(h.fs) is hv.LocalLomber and h.fs.store is h.store
    assert h._sessions == {} and type(h._sessions) is dict
    h._sessions = {"x": 1}
    h.store = "other"
    assert h._sessions == {"x": 1} and h.store == "other"
    with pytest.raises(TypeError, match=r"Argument 'root_path' has incorrect type \(expected str, got NoneType\)"):
        hv.Halvick(None)


# ---------------------------------------------------------------- session operations


@pytest.mark.parametrize("returned,loaded", [(8, 5), (3, 3), (0, 0)])
def test_session_start_calls_and_loaded_memories(fake, returned, loaded):
    memories = [{"id": str(i)} for i in range(returned)]
    h = fake(store={"list_memories": memories, "_ensure_agent": "ignored", "_log_activity": "ignored"})
    r = h.session_start("ag")
    assert UUID4.fullmatch(r["session_id"])
    assert r == {"status": "OK", "session_id": r["session_id"], "agent_id": "ag", "context_loaded": loaded,
                 "message": "Session started for agent ag"}
    assert list(r) == ["status", "session_id", "agent_id", "context_loaded", "message"]
    assert h.store.calls == [
        ("_ensure_agent", ("ag",), []),
        ("list_memories", ("ag",), [("limit", 10)]),
        ("_log_activity", ("ag", "access", "session_start", "session", r["session_id"], "system", "system"), []),
    ]
    rec = h._sessions["ag"]
    assert rec.session_id == r["session_id"] and rec.working_memory == memories[:5]


def test_session_start_without_pull_and_restart_replaces_record(fake):
    h = fake(store={"search_memory": []})
    first = h.session_start("ag", False)
    h.search_memory("ag", "q1")
    second = h.session_start("ag", auto_pull_context=0)
    assert "list_memories" not in h.store.names()
    assert first["context_loaded"] == second["context_loaded"] == 0
    assert second["session_id"] != first["session_id"]
    assert h._sessions["ag"].recent_queries == [] and h._sessions["ag"].working_memory == []


def test_session_start_registers_record_before_store_fails(fake):
    def boom(*a, **k):
        raise RuntimeError("store down")

    h = fake(store={"list_memories": boom})
    with pytest.raises(RuntimeError, match="store down"):
        h.session_start("ag")
    assert h._sessions["ag"].working_memory == []
    assert h.store.names() == ["_ensure_agent", "list_memories"]


def local_names_around(call, fmt):
    """Run `call`; the local time texts just before and after it."""
    before = datetime.datetime.now().strftime(fmt)
    out = call()
    return out, {before, datetime.datetime.now().strftime(fmt)}


@pytest.fixture
def far_zone(monkeypatch):
    """A local time zone seven hours east of UTC, so a name in UTC would show."""
    monkeypatch.setenv("TZ", "XYZ-07")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize("summary,points,description,kept_points", [
    ("talked", None, "talked", []),
    (None, ["one point"], "", ["one point"]),
    ("", ["a", "b"], "", ["a", "b"]),
])
def test_session_end_with_session_makes_checkpoint(fake, far_zone, summary, points, description, kept_points):
    h = fake(store={"create_checkpoint": "cp-1"})
    sid = h.session_start("ag", False)["session_id"]
    h.store.calls.clear()
    r, names = local_names_around(lambda: h.session_end("ag", summary, points), "Session_%Y%m%d_%H%M%S")
    assert r == {"status": "OK", "message": "Session ended for agent ag", "checkpoint_created": True}
    [(name, args, kw)] = h.store.calls
    assert (name, args) == ("create_checkpoint", ())
    assert [k for k, _ in kw] == ["agent_id", "name", "checkpoint_type", "description", "metadata"]
    kw = dict(kw)
    assert kw["name"] in names
    assert kw == {"agent_id": "ag", "name": kw["name"], "checkpoint_type": "session", "description": description,
                  "metadata": {"key_points": kept_points, "session_id": sid}}
    assert list(kw["metadata"]) == ["key_points", "session_id"]
    assert "ag" not in h._sessions


@pytest.mark.parametrize("summary,points", [(None, None), ("", None), (None, []), ("", [])])
def test_session_end_without_summary_or_points_only_removes(fake, summary, points):
    h = fake()
    h.session_start("ag", False)
    h.store.calls.clear()
    assert h.session_end("ag", summary, points)["checkpoint_created"] is False
    assert h.store.calls == [] and "ag" not in h._sessions


def test_session_end_without_session(fake):
    h = fake()
    h.session_start("other", False)
    h.store.calls.clear()
    r = h.session_end("ag", conversation_summary="sum", key_points=["k"])
    assert r == {"status": "OK", "message": "Session ended for agent ag", "checkpoint_created": False}
    assert h.store.calls == [] and list(h._sessions) == ["other"]


def test_session_end_failed_checkpoint_keeps_session(fake):
    def boom(**kw):
        raise OSError("disk full")

    h = fake(store={"create_checkpoint": boom})
    h.session_start("ag", False)
    with pytest.raises(OSError, match="disk full"):
        h.session_end("ag", "sum")
    assert "ag" in h._sessions


@pytest.mark.parametrize("summary,points,kept", [("", None, []), ("so far", ["p"], ["p"]), ("s", [], [])])
def test_conversation_checkpoint(fake, far_zone, summary, points, kept):
    h = fake(store={"create_checkpoint": "cp-9"})
    r, names = local_names_around(lambda: h.conversation_checkpoint("ag", summary, points), "Checkpoint_%H%M%S")
    assert r == {"status": "OK", "checkpoint_id": "cp-9"} and list(r) == ["status", "checkpoint_id"]
    [(name, args, kw)] = h.store.calls
    assert [k for k, _ in kw] == ["agent_id", "name", "checkpoint_type", "description", "metadata"]
    kw = dict(kw)
    assert kw["name"] in names
    assert kw == {"agent_id": "ag", "name": kw["name"], "checkpoint_type": "session", "description": summary,
                  "metadata": {"key_points": kept}}
    assert h._sessions == {}


def test_checkpoint_name_reads_the_clock_the_host_reads(fake):
    # Just after a second begins, the name is of that second, as the host's
    # datetime.now() gives it (the kernel's coarse clock still shows the
    # second before for a moment).
    h = fake(store={"create_checkpoint": "cp-9"})
    for _ in range(3):
        while time.time() % 1 > 0.0005:
            pass
        expected = datetime.datetime.now().strftime("Checkpoint_%H%M%S")
        h.store.calls.clear()
        h.conversation_checkpoint("ag", "s", None)
        [(_, _, kw)] = h.store.calls
        if datetime.datetime.now().strftime("Checkpoint_%H%M%S") == expected:
            assert dict(kw)["name"] == expected


class Text(str):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda h: h.session_start(1), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    (lambda h: h.session_start(Text("a")), "Argument 'agent_id' has incorrect type (expected str, got Text)"),
    (lambda h: h.session_end("a", 5), "Argument 'conversation_summary' has incorrect type (expected str, got int)"),
    (lambda h: h.session_end("a", None, ("k",)), "Argument 'key_points' has incorrect type (expected list, got tuple)"),
    (lambda h: h.conversation_checkpoint("a", None),
     "Argument 'conversation_summary' has incorrect type (expected str, got NoneType)"),
    (lambda h: h.conversation_checkpoint("a", "s", "k"),
     "Argument 'key_points' has incorrect type (expected list, got str)"),
])
def test_session_argument_types(fake, call, message):
    h = fake()
    with pytest.raises(TypeError) as e:
        call(h)
    assert str(e.value) == message and h.store.calls == []


def test_get_halvick_argument_type(hv, fresh_slot):
    with pytest.raises(TypeError, match=r"Argument 'root_path' has incorrect type \(expected str, got bytes\)"):
        hv.get_halvick(b"x")
