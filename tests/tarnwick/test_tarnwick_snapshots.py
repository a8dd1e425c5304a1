"""Snapshots in the history, their names, statistics, and the shared history under threads."""

import json
import logging
import os
import threading

import pytest

from tarnwick_util import descriptor, record

LOGGER = "brivane_mcp.kelmora_coding.tarnwick"


def files(n, prefix="f", **extra):
    return [record(f"{prefix}{i:07d}-id", f"{prefix}{i}.py", "python", token_estimate=i, **extra)
            for i in range(n)]


# ---------------------------------------------------------------- two snapshots

def test_two_snapshots_history_export_and_diff_by_listed_names(tw, seed):
    recs = seed("a", files(3, keywords=["k1"]) + [{"file_path": "/x/n.md", "file_name": "n.md",
                                                   "language": "markdown", "token_estimate": 5}])
    first = tw.commit_snapshot("a")
    second = tw.commit_snapshot("a", "again")
    assert first != second and len(second) == 64 and all(c in "0123456789abcdef" for c in second)

    history = tw.get_history("a")
    assert [h["sha"] for h in history] == [second, first]
    assert [h["message"] for h in history] == ["again", "Coding context snapshot"]
    assert {h["author"] for h in history} == {"agent:a"}
    assert history[0]["stats"] == {"added": 4, "total": 8} and history[0]["parents"] == [first]
    assert list(history[0]) == ["sha", "message", "author", "timestamp", "stats", "parents"]

    names = [n["path"].split("/")[1][:-len(".json")] for n in tw.list_dir("a", "snapshots")]
    assert names == [second[:8], first[:8]]

    state = tw.get_snapshot("a", names[0])
    assert state["commit"] == second and state["memory_count"] == 8
    # Snapshots are cumulative: the second holds the entries of both.
    contents = [m["content"] for m in state["memories"]]
    assert contents == [descriptor(r) for r in recs] * 2
    assert {m["type"] for m in state["memories"]} == {"coding_context"}
    assert {m["importance"] for m in state["memories"]} == {0.7}
    assert [m["tags"] for m in state["memories"]][:4] == [["k1"]] * 3 + [[]]

    diff = tw.get_diff("a", names[1], names[0])
    assert (diff["from"], diff["to"]) == (first, second)
    assert diff["summary"] == {"added": 4, "removed": 0, "total_a": 4, "total_b": 8}
    assert sorted(d["content"] for d in diff["added"]) == sorted(descriptor(r) for r in recs)
    assert diff["removed"] == []
    assert tw.get_diff("a", "", names[1])["summary"] == {"added": 4, "removed": 0, "total_a": 0, "total_b": 4}


def test_descriptor_of_a_sparse_record(tw, seed):
    rec = {"file_path": "/a/é.py", "file_name": "é.py", "language": "python", "token_estimate": 3}
    seed("a", [rec, {"file_name": "nolang"}])
    sha = tw.commit_snapshot("a")
    contents = [m["content"] for m in tw.get_snapshot("a", sha)["memories"]]
    assert contents[0] == ('{"file_path": "/a/\\u00e9.py", "file_name": "\\u00e9.py", "content_hash": "", '
                           '"language": "python", "line_count": 0, "size_bytes": 0, "token_estimate": 3}')
    assert json.loads(contents[1])["language"] == ""  # while the statistics count it under "other"
    assert list(tw.get_stats("a")["files"]["by_language"]) == ["python", "other"]


def test_entry_metadata_is_path_and_language(tw, seed):
    seed("a", [record("1", "a.py", "python")])
    tw.commit_snapshot("a")
    dag = tw.dag
    dag.set_agent("a")
    tree = dag.show(dag.log(limit=1)[0]["sha"])["tree"]["entries"]
    blob = dag.store.get_blob(tree[0]["sha"])
    assert blob.metadata == {"file_path": "/src/a.py", "language": "python"}
    assert blob.memory_type == "coding_context" and blob.keywords == [] and blob.persons == []


def test_agent_without_files_commits_nothing(tw, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tw.commit_snapshot("empty") is None
    assert any("Nothing to commit" in r.getMessage() for r in caplog.records)
    assert tw.get_history("empty") == []
    assert not os.path.exists(os.path.join(tw.store.root_path, ".kelmora", "refs", "agents", "empty"))


def test_failed_snapshot_leaves_staging_until_the_next(tw, seed, caplog):
    good = files(2)
    seed("a", good + [record("bad", "bad.py", keywords="not a list")])
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tw.commit_snapshot("a") is None
    assert "commit_snapshot" in caplog.records[-1].getMessage()
    assert tw.dag.status()["staged"] == 2
    seed("a", good)
    sha = tw.commit_snapshot("a")
    assert tw.get_history("a")[0]["stats"] == {"added": 2, "total": 2} and tw.get_history("a")[0]["sha"] == sha


def test_history_that_cannot_be_locked_is_logged_with_its_path(tw, seed, caplog):
    # The history's lock file is a folder: its file error is logged as the
    # host's OSError naming the file, and each operation gives its fallback.
    seed("a", files(2))
    tw.commit_snapshot("a")
    lock = os.path.join(tw.store.root_path, ".kelmora", ".lock")
    os.remove(lock)
    os.mkdir(lock)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert tw.commit_snapshot("a") is None
        assert tw.get_history("a") == []
    assert [r.getMessage() for r in caplog.records] == [
        f"{op} failed for agent 'a': IsADirectoryError: [Errno 21] Lock file is a folder, not a regular file: '{lock}'"
        for op in ("commit_snapshot", "get_history")]


# ---------------------------------------------------------------- limits and statistics

@pytest.mark.parametrize("limit,count", [(0, 0), (-1, 0), (2.9, 2), (True, 1), (10, 3)])
def test_history_limit(tw, seed, limit, count):
    seed("a", files(1))
    for _ in range(3):
        tw.commit_snapshot("a")
    assert len(tw.get_history("a", limit)) == count


def test_history_limit_type(tw):
    with pytest.raises(TypeError, match=r"^Argument 'limit' has incorrect type \(expected int, got str\)$"):
        tw.get_history("a", "3")


def test_statistics(tw, seed):
    seed("a", [
        record("1", "a.py", "python", size_bytes=10, token_estimate=3),
        record("2", "b.go", "go", size_bytes=1.5, token_estimate=2),
        record("3", "c.py", "python", size_bytes=5),
        record("4", "d", None, token_estimate=7),
    ])
    seed("a", [{"session_id": "s1"}, {"session_id": "s2"}], "coding_sessions")
    tw.commit_snapshot("a")
    stats = tw.get_stats("a")
    assert stats == {
        "agent_id": "a",
        "files": {"total": 4, "by_language": {
            "python": {"count": 2, "total_bytes": 15, "total_tokens": 3},
            "go": {"count": 1, "total_bytes": 1.5, "total_tokens": 2},
            "other": {"count": 1, "total_bytes": 0, "total_tokens": 7}}},
        "sessions": {"total": 2},
        "snapshots": {"total": 1, "kelmora_available": True},
        "total_size_bytes": 16.5,
        "total_token_estimate": 12,
    }
    assert list(stats) == ["agent_id", "files", "sessions", "snapshots", "total_size_bytes", "total_token_estimate"]
    assert type(stats["files"]["by_language"]["python"]["total_bytes"]) is int


def test_statistics_of_an_unseen_agent(tw, store):
    stats = tw.get_stats("new")
    assert stats["files"] == {"total": 0, "by_language": {}} and stats["sessions"] == {"total": 0}
    assert stats["snapshots"] == {"total": 0, "kelmora_available": True}
    assert (stats["total_size_bytes"], stats["total_token_estimate"]) == (0, 0)
    assert os.path.isdir(store._get_agent_path("new"))


def test_statistics_errors_propagate(tw, seed):
    seed("a", [record("1", "a.py", size_bytes="12")])
    with pytest.raises(TypeError):
        tw.get_stats("a")


def test_snapshot_count_stops_at_100(tw, seed):
    seed("a", files(1))
    for _ in range(101):
        tw.commit_snapshot("a")
    assert tw.get_stats("a")["snapshots"]["total"] == 100
    assert len(tw.get_history("a")) == 10


def test_without_history(tw, seed, no_history):
    seed("a", files(2))
    assert tw.commit_snapshot("a") is None
    assert tw.get_history("a") == []
    assert tw.get_snapshot("a", "") is None
    assert tw.get_diff("a", "", "") is None
    stats = tw.get_stats("a")
    assert stats["snapshots"] == {"total": 0, "kelmora_available": False} and stats["files"]["total"] == 2


# ---------------------------------------------------------------- object names

@pytest.fixture
def two_agents(tw, seed):
    seed("a", files(1))
    seed("b", files(1, prefix="g"))
    return {"a": tw.commit_snapshot("a"), "b": tw.commit_snapshot("b")}


def test_snapshot_names(tw, two_agents):
    sha = two_agents["a"]
    for name in (sha, sha[:8], sha[:20]):
        assert tw.get_snapshot("a", name)["commit"] == sha
    assert tw.get_snapshot("a", "") == {"error": "No commits yet"}
    # A full name opens any stored commit; a prefix only one of the agent's own.
    assert tw.get_snapshot("a", two_agents["b"])["commit"] == two_agents["b"]
    assert tw.get_snapshot("a", two_agents["b"][:8]) == {"error": "Commit not found"}
    # A well-formed full name that names no commit: not found, and compared as an empty tree.
    assert tw.get_snapshot("a", "0" * 64) == {"error": "Commit not found"}
    assert tw.get_diff("a", "0" * 64, sha)["summary"] == {"added": 1, "removed": 0, "total_a": 0, "total_b": 1}


@pytest.mark.parametrize("name", [
    lambda s: s[:7],              # too short
    lambda s: s.upper(),
    lambda s: s[:32].upper(),     # upper case (a 32-digit prefix all but surely holds a letter)
    lambda s: s + "0",            # too long
    lambda s: "deadbeef",         # a prefix of no commit
    lambda s: "../../objects/" + s[:2],
    lambda s: "HEAD",
    lambda s: "refs/agents/a",
    lambda s: s[:8] + "_x",
])
def test_names_that_open_nothing(tw, two_agents, name):
    n = name(two_agents["a"])
    assert tw.get_snapshot("a", n) == {"error": "Commit not found"}
    assert tw.get_diff("a", n, two_agents["a"]) is None
    assert tw.get_diff("a", "", n) is None


class FakeDag:
    """A history whose log holds two commits sharing their first eight digits."""

    def __init__(self):
        self.calls = []

    def set_agent(self, agent_id):
        self.calls.append(("set_agent", agent_id))

    def log(self, limit=10):
        self.calls.append(("log", limit))
        return [{"sha": "abcdef12" + "0" * 56}, {"sha": "abcdef12" + "1" * 56}]

    def export_state(self, sha):
        return {"commit": sha}

    def diff(self, a, b):
        return {"from": a, "to": b}


def test_ambiguous_prefix_opens_nothing(tw):
    dag = FakeDag()
    tw._dag = dag
    assert tw.get_snapshot("a", "abcdef12") == {"error": "Commit not found"}
    assert tw.get_snapshot("a", "abcdef120") == {"commit": "abcdef12" + "0" * 56}
    assert tw.get_diff("a", "abcdef121", "") == {"from": "abcdef12" + "1" * 56, "to": ""}
    assert dag.calls[0] == ("set_agent", "a") and dag.calls[1][0] == "log" and dag.calls[1][1] >= 2 ** 62


# ---------------------------------------------------------------- hostile agent ids

@pytest.mark.parametrize("agent", ["", ".", "..", "a/b", "../a", "a\\b", "a\x00b", "/"])
def test_hostile_agent_ids_never_reach_the_history(tw, seed, agent):
    seed("victim", files(1))
    victim = tw.commit_snapshot("victim")
    refs = os.path.join(tw.store.root_path, ".kelmora", "refs", "agents")
    before = sorted(os.listdir(refs))
    dag = tw.dag
    dag.set_agent("victim")
    assert tw.commit_snapshot(agent) is None
    assert tw.get_history(agent) == []
    assert tw.get_snapshot(agent, victim) is None
    assert tw.get_diff(agent, victim, victim) is None
    assert tw.read_file(agent, f"snapshots/{victim[:8]}.json") is None
    assert tw.list_dir(agent, "snapshots") == []
    assert sorted(os.listdir(refs)) == before
    assert dag.current_agent == "victim"  # never selected
    if agent and "\x00" not in agent:  # ids the store itself accepts
        assert tw.get_stats(agent)["snapshots"] == {"total": 0, "kelmora_available": True}


# ---------------------------------------------------------------- one history, many threads

def test_two_threads_snapshot_two_agents(tw, seed):
    seed("a", files(15, prefix="a"))
    seed("b", files(9, prefix="b"))
    errors = []

    def run(agent, n):
        try:
            for i in range(n):
                assert tw.commit_snapshot(agent, f"{agent}{i}") is not None
                tw.list_dir(agent, "snapshots")
                tw.get_stats(agent)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(a, 6)) for a in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for agent, count in (("a", 15), ("b", 9)):
        history = tw.get_history(agent, 100)
        assert [h["message"] for h in history] == [f"{agent}{i}" for i in range(5, -1, -1)]
        assert [h["stats"] for h in history] == [{"added": count, "total": count * (i + 1)} for i in range(5, -1, -1)]
        state = tw.get_snapshot(agent, history[0]["sha"])
        paths = {json.loads(m["content"])["file_path"] for m in state["memories"]}
        assert paths == {f"/src/{agent}{i}.py" for i in range(count)}
