"""Entry files and agent records that are not what the store wrote: special
files, damaged JSON, leftovers of interrupted writes."""

import json
import logging
import os

import pytest

from leftovers import dead_pid, leave_temp, pair
from nonregular_files import is_special, make_special, moved_aside, run_bounded

BAD_ID = "00000000-0000-4000-8000-000000000000"

# Every reading call over the agent "a" (and the store's agent list) in a child
# interpreter, after the entry (or agent record) named by argv[3] was replaced
# by argv[2]; prints the answers and how long the calls took.
CHILD = r"""
import json, logging, os, sys, time
logging.basicConfig(stream=sys.stdout, level=logging.WARNING, format="LOG %(name)s %(message)s")
sys.path.insert(0, sys.argv[4])
from nonregular_files import make_special
from brivane_mcp.kelmora.wendrel import LocalWendrel
root, kind, target = sys.argv[1:4]
s = LocalWendrel(root)
mid = s.add_memory(agent_id="a", content="green tea")
s.add_memory(agent_id="b", content="coffee")
folder = os.path.join(root, "agents", "a")
path = os.path.join(folder, "agent.json") if target == "agent" else os.path.join(folder, "memories", target)
if kind == "damaged":
    with open(path, "w") as f:
        f.write('{"id": ')
else:
    make_special(path, kind)
s = LocalWendrel(root)
start = time.monotonic()
out = {
    "memories": [m["id"] for m in s.list_memories("a")],
    "search": [m["id"] for m in s.search_memory("a", "tea")],
    "stats": s.get_agent_stats("a"),
    "agents": s.list_agents(),
    "again": [m["id"] for m in s.list_memories("a")],
}
try:
    from brivane_mcp.kelmora.lomber import LocalLomber
    out["view"] = [n["id"] for n in LocalLomber(s).list_dir("a", "context/semantic")]
except ImportError:
    out["view"] = [mid]
out["seconds"] = time.monotonic() - start
out["mid"], out["path"] = mid, path
print("OUT " + json.dumps(out))
"""


@pytest.mark.parametrize("kind", ["fifo", "zero", "damaged"])
@pytest.mark.parametrize("target", [BAD_ID + ".json", "agent"])
def test_an_unloadable_file_leaves_the_rest_of_the_agent_working(tmp_path, kind, target):
    # A FIFO is never waited on, a link to /dev/zero never read past its
    # size, a damaged file moved aside with one warning; nothing raises.
    support = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
    done = run_bounded(CHILD, tmp_path / "data", kind, target, support)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    out = json.loads(next(line for line in lines if line.startswith("OUT "))[4:])
    mid, path = out["mid"], out["path"]
    assert out["seconds"] < 10  # a blocked read runs into the 30 s limit instead
    assert out["memories"] == out["search"] == out["again"] == out["view"] == [mid]
    assert out["stats"]["memories"]["total"] == 1
    # An agent whose record does not load is left out of the list, the others stay.
    assert out["agents"] == (["b"] if target == "agent" else ["a", "b"])
    warnings = [line for line in lines if line.startswith("LOG brivane_mcp.kelmora.wendrel ")]
    assert len(warnings) == 1, lines
    if kind == "damaged":
        [aside] = moved_aside(path)
        assert not os.path.exists(path) and open(aside).read() == '{"id": '
        assert warnings[0].endswith(f"Damaged store file {path} (not valid JSON) moved aside to {aside}")
    else:
        # Special files hold nothing worth keeping and stay where they are.
        assert is_special(path, kind) and moved_aside(path) == []
        assert warnings[0].startswith(f"LOG brivane_mcp.kelmora.wendrel Unreadable store file {path} (")


def test_entry_that_is_not_utf8_is_moved_aside(store, root, caplog):
    mid = store.add_memory(agent_id="a", content="tea")
    path = os.path.join(root, "agents", "a", "memories", BAD_ID + ".json")
    with open(path, "wb") as f:
        f.write(b'{"id": "\xff"}')
    with caplog.at_level(logging.WARNING, logger="brivane_mcp.kelmora.wendrel"):
        assert [m["id"] for m in store.list_memories("a")] == [mid]
        assert store.get_memory_by_id("a", BAD_ID) is None
    assert [r.getMessage().split(" moved aside")[0] for r in caplog.records] == [
        f"Damaged store file {path} (not UTF-8)"]
    assert len(moved_aside(path)) == 1 and not os.path.exists(path)


def test_temporary_files_are_named_for_their_writer(store, root, monkeypatch):
    # An interrupted write leaves ".NAME.tmp-PID.HEX16" beside its target.
    def interrupted(src, dst):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", interrupted)
    with pytest.raises(KeyboardInterrupt):
        store.add_memory(agent_id="a", content="x")
    folder = os.path.join(root, "agents", "a")
    # The failed write removes its own temporary file.
    assert [n for n in os.listdir(folder) if ".tmp-" in n] == []
    monkeypatch.undo()
    names = []
    real_open = os.open

    def spy(path, *args, **kw):
        names.append(os.path.basename(path))
        return real_open(path, *args, **kw)

    monkeypatch.setattr(os, "open", spy)
    store.add_memory(agent_id="a", content="y")
    temps = [n for n in names if ".tmp-" in n]
    assert temps and all(n.startswith(".") and f".json.tmp-{os.getpid()}." in n and len(n.rpartition(".")[2]) == 16
                         for n in temps)


def test_opening_removes_dead_writers_leftovers_only(root, wd):
    s = wd.LocalWendrel(root)
    mid = s.add_memory(agent_id="a", content="x")
    agent = os.path.join(root, "agents", "a")
    entries = os.path.join(agent, "memories")
    dead_rec, live_rec = pair(agent, "agent.json")
    dead_entry, live_entry = pair(entries, mid + ".json")
    # Names this store never writes are someone else's: kept.
    other = leave_temp(agent, "vectors.json", dead_pid())
    wd.LocalWendrel(root)
    assert not os.path.exists(dead_rec) and not os.path.exists(dead_entry)
    assert os.path.exists(live_rec) and os.path.exists(live_entry) and os.path.exists(other)
    assert [m["id"] for m in wd.LocalWendrel(root).list_memories("a")] == [mid]


def test_context_manager_over_a_damaged_entry(root):
    halvick = pytest.importorskip("brivane_mcp.kelmora.halvick")
    h = halvick.Halvick(root)
    h.add_memory("a", [{"lossless_restatement": "fact", "topic": "t"}])
    with open(os.path.join(root, "agents", "a", "memories", BAD_ID + ".json"), "w") as f:
        f.write("[")
    assert h.session_start("a")["context_loaded"] == 1
    assert h.get_folder_stats("a")["total_memories"] == 1
