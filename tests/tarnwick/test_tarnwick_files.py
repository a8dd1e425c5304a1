"""File access: reading every kind of virtual file, writing and deleting file contexts."""

import json
import os

import pytest

from tarnwick_util import record, text


def metadata_of(rec):
    keys = [("file_path", ""), ("language", ""), ("line_count", 0), ("size_bytes", 0), ("content_hash", ""),
            ("token_estimate", 0), ("access_count", 0), ("created_at", ""), ("last_accessed_at", ""),
            ("keywords", [])]
    return {k: rec.get(k, d) for k, d in keys}


# ---------------------------------------------------------------- files

def test_file_as_the_store_indexes_it(tw, store, tmp_path):
    src = tmp_path / "server.py"
    src.write_text("def f():\n    return 1\n")
    chunk = {"hash_id": "h1", "content": "def f():\n    return 1", "type": "function", "name": "f",
             "start_line": 1, "end_line": 2, "language": "python", "token_count": 7}
    store.store_file_chunks("a", str(src), [chunk], "python")
    [node] = tw.list_dir("a", "files/python")
    got = tw.read_file("a", node["path"])
    [rec] = store._load_agent_data("a", "file_contexts")
    assert got == {"content": "", "metadata": metadata_of(rec), "type": "python"}
    assert list(got) == ["content", "metadata", "type"]
    assert list(got["metadata"]) == ["file_path", "language", "line_count", "size_bytes", "content_hash",
                                     "token_estimate", "access_count", "created_at", "last_accessed_at", "keywords"]
    assert got["metadata"]["line_count"] == 0 and got["metadata"]["keywords"] == []
    assert got["metadata"]["token_estimate"] == 7 and len(got["metadata"]["content_hash"]) == 64


def test_file_row_defaults_and_values(tw, seed):
    full = record("abcdef12-1", "a.py", "python", content="x = 1\n", line_count=1, size_bytes=6,
                  content_hash="h", token_estimate=2, access_count=3, created_at="c", last_accessed_at="l",
                  keywords=["k"])
    bare = {"id": "12345678-2"}
    seed("a", [full, bare])
    assert tw.read_file("a", "/files/python/abcdef12_a.py/") == \
        {"content": "x = 1\n", "metadata": metadata_of(full), "type": "python"}
    assert tw.read_file("a", "Files/whatever/12345678_anything") == \
        {"content": "", "metadata": metadata_of(bare), "type": "text"}


def test_first_stored_match_is_read_and_deleted(tw, seed, store):
    seed("a", [record("abcd0001-first", "one.py"), record("abcd0001-second", "two.py")])
    assert tw.read_file("a", "files/python/abcd0001_x")["metadata"]["file_path"] == "/src/one.py"
    assert tw.delete_file("a", "files/python/abcd0001_x") is True
    assert [r["id"] for r in store._load_agent_data("a", "file_contexts")] == ["abcd0001-second"]


@pytest.mark.parametrize("path", [
    "files/python",                # a language folder
    "files",
    "snapshots",                   # any single segment
    "",
    "files/python/noreference.py",  # no "_"
    "files/python/_starts.py",     # empty reference
    "files/python/ffffffff_x.py",  # no match
    "stats/summary.json",
    "elsewhere/a/b_c",
    "sessions/nomatch.json",
])
def test_paths_that_name_nothing(tw, seed, path):
    seed("a", [record("abcdef12-1", "a.py")])
    seed("a", [{"session_id": "s1"}], "coding_sessions")
    assert tw.read_file("a", path) is None


def test_id_that_is_not_text_propagates(tw, seed):
    seed("a", [{"id": 5}])
    with pytest.raises(AttributeError):
        tw.read_file("a", "files/x/5_y")


# ---------------------------------------------------------------- sessions

def test_session_read_by_listed_path(tw, seed):
    sessions = [{"session_id": "first-session-id-xyz", "started_at": "t0"},
                {"session_id": "0123456789abcdef", "started_at": "t1", "note": "héllo ☃", "n": 1.5,
                 "files_stored": ["/a"]}]
    seed("a", sessions, "coding_sessions")
    node = tw.list_dir("a", "sessions")[1]
    assert node["path"] == "sessions/0123456789ab.json"
    got = tw.read_file("a", node["path"])
    assert got == {"content": text(sessions[1]), "metadata": {}, "type": "json"}
    assert "\\u00e9" in got["content"] and "\\u2603" in got["content"]
    # A last segment that is just ".json" is the empty reference: the first session.
    assert tw.read_file("a", "sessions/.json")["content"] == text(sessions[0])


# ---------------------------------------------------------------- stats

def test_stats_files(tw, store, seed):
    seed("a", [record("1", "a.py", token_estimate=4)])
    overview = tw.read_file("a", "stats/overview.json")
    assert overview == {"content": text(store.get_stats("a")), "metadata": {}, "type": "json"}
    savings = tw.read_file("a", "STATS/token_savings.json")
    assert savings == {"content": text(store.get_token_savings_report("a")), "metadata": {}, "type": "json"}
    assert tw.read_file("a", "stats/token_savings_overview.json") == overview  # "overview" is tested first
    assert tw.read_file("a", "stats/Overview.json") is None


# ---------------------------------------------------------------- snapshots

def test_snapshot_read_by_listed_name(tw, seed):
    seed("a", [record("1", "a.py", keywords=["k"])])
    sha = tw.commit_snapshot("a", "first")
    [node] = tw.list_dir("a", "snapshots")
    got = tw.read_file("a", node["path"])
    assert got == {"content": text(tw.get_snapshot("a", sha)), "metadata": {"commit_sha": sha[:8]}, "type": "json"}
    assert json.loads(got["content"])["commit"] == sha
    # The listed name with its message reads the same; so does the full sha.
    assert tw.read_file("a", "snapshots/" + node["name"]) == got
    assert tw.read_file("a", f"snapshots/{sha}.json")["content"] == got["content"]


@pytest.mark.parametrize("last,ref,error", [
    (".json", "", "No commits yet"),
    ("0000000000.json", "0000000000", "Commit not found"),
    ("..%2f..%2fx.json", "..%2f..%2fx", "Commit not found"),
])
def test_snapshot_files_that_name_no_commit(tw, seed, last, ref, error):
    seed("a", [record("1", "a.py")])
    tw.commit_snapshot("a")
    assert tw.read_file("a", "snapshots/" + last) == \
        {"content": text({"error": error}), "metadata": {"commit_sha": ref}, "type": "json"}


def test_snapshot_file_without_history(tw, no_history):
    assert tw.read_file("a", "snapshots/abcdef12.json") is None


# ---------------------------------------------------------------- write

def test_write_then_read_and_list(tw, store):
    cid = tw.write_file("a", "files/python/tool.py", "print('hi')\n",
                        {"file_path": "/repo/tool.py", "keywords": ["cli"], "session_id": "s",
                         "content_summary": "prints"})
    [rec] = store._load_agent_data("a", "file_contexts")
    assert cid == rec["id"] and isinstance(cid, str)
    assert (rec["file_path"], rec["keywords"], rec["session_id"], rec["content_summary"], rec["language"]) == \
        ("/repo/tool.py", ["cli"], "s", "prints", "python")
    assert tw.list_dir("a", "files/python") == \
        [{"name": "tool.py", "path": f"files/python/{cid[:8]}_tool.py", "type": "file"}]
    assert tw.read_file("a", f"files/python/{cid[:8]}_tool.py")["content"] == "print('hi')\n"


@pytest.mark.parametrize("metadata", [None, {}])
def test_write_defaults(tw, store, metadata):
    tw.write_file("a", "/files/Go/main.go/extra/", "package main\n", metadata)
    [rec] = store._load_agent_data("a", "file_contexts")
    assert (rec["file_path"], rec["keywords"], rec["session_id"], rec["content_summary"], rec["language"],
            rec["file_name"]) == ("virtual/Go/main.go", [], "", "", "Go", "main.go")


@pytest.mark.parametrize("path", ["files/python", "sessions/a/b", "notfiles/x/y", "files"])
def test_write_outside_files_stores_nothing(tw, store, path):
    assert tw.write_file("a", path, "x") is None
    assert store._load_agent_data("a", "file_contexts") == []


def test_write_argument_and_store_errors(tw):
    with pytest.raises(TypeError, match="Argument 'metadata' has incorrect type"):
        tw.write_file("a", "files/x/y", "c", [])
    with pytest.raises(TypeError, match="Argument 'content' has incorrect type"):
        tw.write_file("a", "files/x/y", b"c")
    # A metadata value of the wrong kind fails in the store and propagates.
    with pytest.raises(TypeError, match="Argument 'keywords'"):
        tw.write_file("a", "files/x/y", "c", {"keywords": "not a list"})


class FakeStore:
    root_path = "/nonexistent"

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def store_file_context(self, **kw):
        self.calls.append(list(kw))
        return self.answer

    def delete_context(self, **kw):
        self.calls.append(kw)
        return self.answer

    def _load_agent_data(self, agent_id, which):
        return [{"id": "abcdef12-x"}]


def test_write_result_checks(tarnwick):
    store = FakeStore({})
    assert tarnwick.Tarnwick(store).write_file("a", "files/x/y", "c") is None
    assert store.calls == [["agent_id", "file_path", "content", "language", "session_id", "keywords",
                            "content_summary"]]
    with pytest.raises(TypeError, match="Expected str, got int"):
        tarnwick.Tarnwick(FakeStore({"context_id": 5})).write_file("a", "files/x/y", "c")


@pytest.mark.parametrize("answer,expected", [({"deleted_count": 1}, True), ({"deleted_count": 0}, False),
                                             ({}, False), ({"deleted_count": 2.5}, True)])
def test_delete_result(tarnwick, answer, expected):
    store = FakeStore(answer)
    assert tarnwick.Tarnwick(store).delete_file("a", "files/x/abcdef12_y") is expected
    assert store.calls == [{"agent_id": "a", "context_id": "abcdef12-x"}]


# ---------------------------------------------------------------- delete

def test_delete_removes_the_context(tw, store):
    cid = tw.write_file("a", "files/python/a.py", "x")
    path = f"files/python/{cid[:8]}_a.py"
    assert tw.delete_file("a", path) is True
    assert store._load_agent_data("a", "file_contexts") == []
    assert tw.delete_file("a", path) is False


@pytest.mark.parametrize("path", ["files/python", "sessions/a/b_c", "files/python/noref", "files/python/_x",
                                  "files/python/ffffffff_a.py"])
def test_delete_paths_that_name_nothing(tw, store, path):
    tw.write_file("a", "files/python/a.py", "x")
    before = open(os.path.join(store._get_agent_path("a"), "file_contexts.json"), "rb").read()
    assert tw.delete_file("a", path) is False
    assert open(os.path.join(store._get_agent_path("a"), "file_contexts.json"), "rb").read() == before


def test_stats_text_writes_other_values_as_their_text(tarnwick):
    import datetime

    class StatsStore:
        def get_stats(self, agent_id):
            return {"agent": agent_id, "when": datetime.date(2024, 5, 1), "ratio": 0.1, "name": "caf\u00e9"}

    got = tarnwick.Tarnwick(StatsStore()).read_file("a", "stats/overview.json")
    assert got["content"] == text(StatsStore().get_stats("a"))
    assert '"when": "2024-05-01"' in got["content"] and "caf\\u00e9" in got["content"]
