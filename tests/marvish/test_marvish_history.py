"""MemoryDAG: staging, commits, log and show; diff, checkout, branches, tags, export and search."""
import os

import pytest

from marvish_util import object_file

SHA_RE = r"[0-9a-f]{64}"


def commit_one(dag, content, message="m", **kw):
    dag.add(content, **kw)
    return dag.commit(message)


def agent_ref(dag, agent="agent-1"):
    return os.path.join(dag.store.root_path, "refs", "agents", agent)


# -- staging and commits -------------------------------------------------------

def test_new_history(M, tmp_path):
    d = M.MemoryDAG(str(tmp_path / "h"))
    assert d.current_agent == d._current_agent == "default"
    assert d.status() == {"staged": 0, "memories": [], "current_agent": "default", "head": None}
    assert d.log() == [] and d.index == []
    assert isinstance(d.store, M.Marvish) and d.store.root_path == str(tmp_path / "h")


def test_add_stores_at_once_and_status_reports(M, dag):
    name = dag.add("short")
    assert len(name) == 64 and os.path.isfile(object_file(dag.store.root_path, name))
    dag.add("x" * 80, memory_type="fact", importance=1, tags=["t"], metadata={"k": "v"})
    st = dag.status()
    assert st["staged"] == 2 and st["head"] is None and st["current_agent"] == "agent-1"
    assert st["memories"][0] == {"sha": name[:8], "content": "short", "type": "episodic"}
    assert st["memories"][1] == {"sha": dag.index[1].sha[:8], "content": "x" * 50, "type": "fact"}
    blob = dag.index[1]
    assert type(blob.importance) is float and blob.importance == 1.0 and blob.tags == ["t"]
    dag.reset()
    assert dag.status()["staged"] == 0 and dag.store.get_blob(name) is not None


def test_first_and_second_commit(M, dag):
    root = dag.store.root_path
    dag.add("line one\nline two and more text here")
    dag.add("tab\tand\rcr", memory_type="coding_context")
    c1 = dag.commit("first")
    with open(agent_ref(dag)) as f:
        assert f.read() == c1
    with open(os.path.join(root, "HEAD")) as f:
        assert f.read() == "ref: refs/heads/main\n"
    assert dag.list_branches() == {} and dag.list_tags() == {}
    commit = dag.store.get_commit(c1)
    assert commit.parents == [] and commit.stats == {"added": 2, "total": 2} and commit.author == "agent-1"
    tree = dag.store.get_tree(commit.tree_sha)
    e1, e2 = tree.entries
    assert e1.name == "line one line two and more tex" and e1.mode == "episodic"
    assert e1.path == "episodic/" + e1.sha[:12]
    assert e2.mode == "coding_context" and e2.path == "coding_context/" + e2.sha[:12] and e2.name == "tab\tand\rcr"

    dag.add("third")
    c2 = dag.commit("second")
    commit2 = dag.store.get_commit(c2)
    assert commit2.parents == [c1] and commit2.stats == {"added": 1, "total": 3}
    assert dag.store.get_tree(commit2.tree_sha).entries[:2] == tree.entries
    with pytest.raises(ValueError, match=r"^Nothing to commit \(staging area empty\)$"):
        dag.commit("again")


def test_same_text_twice_gives_two_entries(M, dag):
    dag.add("same")
    dag.add("same")
    c = dag.commit("m")
    e = dag.store.get_tree(dag.store.get_commit(c).tree_sha).entries
    assert len(e) == 2 and e[0].sha != e[1].sha and e[0].name == e[1].name


@pytest.mark.parametrize("author, recorded", [(None, "agent-1"), ("", "agent-1"), ("agent:bob", "agent:bob")])
def test_commit_author(M, dag, author, recorded):
    dag.add("x")
    assert dag.store.get_commit(dag.commit("m", author)).author == recorded


def test_staging_follows_the_agent_current_at_commit(M, dag):
    dag.add("x")
    dag.set_agent("other")
    c = dag.commit("m")
    assert dag.store.get_agent_head("other") == c and dag.store.get_agent_head("agent-1") is None
    assert dag.store.get_commit(c).agent_id == "other"


def test_commit_refuses_unstored_parent_and_keeps_staging(M, dag):
    dag.store.set_agent_head("agent-1", "9" * 64)
    dag.add("precious")
    with pytest.raises(ValueError, match="names no stored commit"):
        dag.commit("m")
    assert dag.status()["staged"] == 1 and dag.store.get_agent_head("agent-1") == "9" * 64
    assert dag.log() == []


def test_commit_refuses_parent_whose_tree_is_gone(M, dag):
    c1 = commit_one(dag, "a")
    os.remove(object_file(dag.store.root_path, dag.store.get_commit(c1).tree_sha))
    dag.add("b")
    with pytest.raises(ValueError, match="tree"):
        dag.commit("m")
    assert dag.status()["staged"] == 1 and dag.store.get_agent_head("agent-1") == c1


def test_agent_id_outside_refs_is_refused_before_writing(M, dag):
    dag.add("x")
    objects_before = sorted(os.walk(dag.store.objects_path))
    with pytest.raises(ValueError, match="agent_id"):
        dag.set_agent("../../escape")
    assert dag.current_agent == "agent-1"
    assert sorted(os.walk(dag.store.objects_path)) == objects_before
    assert dag.status()["staged"] == 1


def test_log_and_limits(M, dag):
    c = [commit_one(dag, str(i), message=f"m{i}") for i in range(3)]
    items = dag.log(limit=2)
    assert [i["sha"] for i in items] == [c[2], c[1]]
    assert list(items[0]) == ["sha", "message", "author", "timestamp", "stats", "parents"]
    assert items[0]["message"] == "m2" and items[0]["parents"] == [c[1]]
    assert dag.log(2.9) == items and dag.log(0) == [] and dag.log(-1) == [] and len(dag.log(10 ** 30)) == 3
    assert len(dag.log(True)) == 1
    with pytest.raises(TypeError, match="Argument 'limit' has incorrect type \\(expected int, got str\\)"):
        dag.log("2")


def test_log_stops_at_an_unreadable_commit(M, dag):
    c1 = commit_one(dag, "a")
    c2 = commit_one(dag, "b")
    os.remove(object_file(dag.store.root_path, c1))
    assert [i["sha"] for i in dag.log()] == [c2]


def test_show(M, dag):
    c = commit_one(dag, "memory")
    detail = dag.show(c)
    assert list(detail) == ["sha", "message", "author", "agent_id", "timestamp", "parents", "stats", "tree"]
    tree_sha = dag.store.get_commit(c).tree_sha
    assert detail["tree"]["sha"] == tree_sha
    assert [list(e) for e in detail["tree"]["entries"]] == [["mode", "sha", "path", "name"]]
    assert dag.show("0" * 64) == {"error": "Commit not found"}
    os.remove(object_file(dag.store.root_path, tree_sha))
    assert dag.show(c)["tree"] == {"sha": tree_sha, "entries": []}


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(content=1), TypeError, "Argument 'content' has incorrect type (expected str, got int)"),
    (dict(content="x", memory_type=None), TypeError, "Argument 'memory_type' has incorrect type"),
    (dict(content="x", tags=("a",)), TypeError, "Argument 'tags' has incorrect type (expected list, got tuple)"),
    (dict(content="x", metadata=[]), TypeError, "Argument 'metadata' has incorrect type"),
    (dict(content="x", importance="0.5"), TypeError, "must be real number, not str"),
    (dict(content="x", metadata={"o": object()}), TypeError, "not JSON serializable"),
])
def test_add_failures_stage_nothing(M, dag, kwargs, exc, text):
    with pytest.raises(exc) as ei:
        dag.add(**kwargs)
    assert text in str(ei.value)
    assert dag.index == []


def test_snapshot_flow_with_keywords(M, tmp_path):
    d = M.MemoryDAG(root_path=str(tmp_path / ".kelmora"))
    d.set_agent("coder")
    d.reset()
    for i in range(3):
        d.add(content=f'{{"file": "f{i}.py"}}', memory_type="coding_context", importance=0.7, tags=[],
              metadata={"file_path": f"f{i}.py", "language": "python"})
    name = d.commit(message="snap", author="agent:coder")
    assert [(i["sha"], i["message"]) for i in d.log(limit=20)] == [(name, "snap")]
    assert d.export_state(name)["memory_count"] == 3


# -- diff, checkout, branches, tags, export, search ------------------------------

def test_diff(M, dag):
    empty = {"from": "", "to": "", "summary": {"added": 0, "removed": 0, "total_a": 0, "total_b": 0},
             "added": [], "removed": []}
    assert dag.diff("", "") == empty
    c1 = commit_one(dag, "a")
    dag.add("b", importance=0.9)
    dag.add("c")
    c2 = dag.commit("m")
    same = dag.diff(c2, c2)
    assert same["added"] == same["removed"] == [] and same["summary"]["total_a"] == same["summary"]["total_b"] == 3
    d = dag.diff(c1, c2)
    assert d["summary"] == {"added": 2, "removed": 0, "total_a": 1, "total_b": 3}
    assert [(i["content"], i["type"], i["importance"]) for i in d["added"]] == [("b", "episodic", 0.9), ("c", "episodic", 0.5)]
    assert list(d["added"][0]) == ["sha", "content", "type", "importance"]
    back = dag.diff(c2, c1)
    assert back["summary"]["removed"] == 2 and len(back["removed"]) == 2
    from_nothing = dag.diff("", c1)
    assert from_nothing["summary"]["total_a"] == 0 and [i["content"] for i in from_nothing["added"]] == ["a"]
    assert dag.diff(c1[:8], c1)["summary"]["total_a"] == 0
    # a blob the store lacks stays counted but is not listed
    os.remove(object_file(dag.store.root_path, d["added"][0]["sha"]))
    d2 = dag.diff(c1, c2)
    assert d2["summary"]["added"] == 2 and len(d2["added"]) == 1


def test_checkout(M, dag):
    c1 = commit_one(dag, "a")
    c2 = commit_one(dag, "b")
    assert dag.checkout("f" * 64) == {"error": "Commit not found"}
    assert dag.checkout(c1[:8]) == {"error": "Commit not found"}
    assert dag.store.get_agent_head("agent-1") == c2
    receipt = dag.checkout(c1)
    assert list(receipt) == ["checked_out", "message", "entries", "timestamp"]
    assert receipt["checked_out"] == c1 and receipt["entries"] == 1
    c3 = commit_one(dag, "c")
    commit = dag.store.get_commit(c3)
    assert commit.parents == [c1] and commit.stats["total"] == 2


def test_branches_and_tags(M, dag):
    with pytest.raises(ValueError, match="^No commit to branch from$"):
        dag.branch("b")
    with pytest.raises(ValueError, match="^No commit to branch from$"):
        dag.branch("b", "")
    with pytest.raises(ValueError, match="^No commit to tag$"):
        dag.tag("t")
    assert dag.list_branches() == {} and dag.list_tags() == {}
    c1 = commit_one(dag, "a")
    assert dag.branch("feature") == c1 and dag.list_branches() == {"feature": c1}
    c2 = commit_one(dag, "b")
    assert dag.checkout_branch("feature")["checked_out"] == c1
    assert dag.store.get_agent_head("agent-1") == c1
    assert dag.checkout_branch("nope") == {"error": "Branch 'nope' not found"}
    assert dag.branch("ghost", "0" * 64) == "0" * 64
    assert dag.checkout_branch("ghost") == {"error": "Commit not found"}
    assert dag.tag("v1", c1, "a message") == c1
    assert dag.tag("v1", c2) == c2 and dag.list_tags() == {"v1": c2}
    with open(os.path.join(dag.store.root_path, "refs", "tags", "v1")) as f:
        assert f.read() == c2
    with pytest.raises(TypeError, match="'message'"):
        dag.tag("v2", c2, 5)


def test_export_state(M, dag):
    assert dag.export_state() == {"error": "No commits yet"} and dag.export_state("") == {"error": "No commits yet"}
    dag.add("first", tags=["t"], persons=["ann"], metadata={"secret": 1})
    dag.add("second", memory_type="fact")
    c = dag.commit("msg")
    assert dag.export_state(c[:8]) == {"error": "Commit not found"}
    state = dag.export_state()
    assert list(state) == ["commit", "message", "timestamp", "agent", "memory_count", "memories"]
    assert state["commit"] == c and state["agent"] == "agent-1" and state["memory_count"] == 2
    m = state["memories"][0]
    assert list(m) == ["sha", "path", "type", "content", "importance", "tags", "keywords", "persons", "created_at"]
    assert (m["content"], m["tags"], m["persons"]) == ("first", ["t"], ["ann"])
    assert [x["content"] for x in state["memories"]] == ["first", "second"]
    os.remove(object_file(dag.store.root_path, m["sha"]))
    assert [x["content"] for x in dag.export_state(c)["memories"]] == ["second"]
    os.remove(object_file(dag.store.root_path, dag.store.get_commit(c).tree_sha))
    assert dag.export_state(c) == {"error": "Tree not found"}


@pytest.fixture
def searchable(dag):
    for content, kind in [("xabcx", "note"), ("aaaa", "note"), ("ab", "fact"), ("", "note"), ("AB", "fact")]:
        dag.add(content, memory_type=kind, keywords=["k"])
    dag.commit("m")
    return dag


@pytest.mark.parametrize("query, kwargs, expected", [
    ("ABC", {}, [("xabcx", 0.2)]),
    ("aa", {}, [("aaaa", 0.5)]),
    ("", {}, [("ab", 1.5), ("AB", 1.5), ("aaaa", 1.25), ("xabcx", 1.2)]),  # empty content is skipped
    ("ab", {}, [("ab", 0.5), ("AB", 0.5), ("xabcx", 0.2)]),  # equal scores keep tree order
    ("ab", {"memory_type": ""}, [("ab", 0.5), ("AB", 0.5), ("xabcx", 0.2)]),
    ("ab", {"memory_type": "note"}, [("xabcx", 0.2)]),
    ("ab", {"memory_type": "nothing"}, []),
    ("ab", {"limit": 0}, []),
    ("ab", {"limit": -1}, [("ab", 0.5), ("AB", 0.5)]),
    ("ab", {"limit": -5}, []),
    ("ab", {"limit": 2.9}, [("ab", 0.5), ("AB", 0.5)]),
    ("zzz", {}, []),
])
def test_search(M, searchable, query, kwargs, expected):
    hits = searchable.search(query, **kwargs)
    assert [(h["content"], h["score"]) for h in hits] == expected
    for h in hits:
        assert list(h) == ["sha", "content", "type", "importance", "tags", "keywords", "score"]


def test_search_without_head_or_tree(M, dag):
    assert dag.search("x") == []
    c = commit_one(dag, "x")
    os.remove(object_file(dag.store.root_path, dag.store.get_commit(c).tree_sha))
    assert dag.search("x") == []
    assert dag.checkout(c)["entries"] == 0


@pytest.mark.parametrize("call, message", [
    (lambda d: d.diff("a"), "diff() takes exactly 3 positional arguments (2 given)"),
    (lambda d: d.search(), "search() takes at least 2 positional arguments (1 given)"),
    (lambda d: d.search("q", None, 1, 2), "search() takes at most 4 positional arguments (5 given)"),
    (lambda d: d.search("q", limit="x"), "Argument 'limit' has incorrect type (expected int, got str)"),
    (lambda d: d.checkout(None), "Argument 'sha' has incorrect type (expected str, got NoneType)"),
    (lambda d: d.branch("b", from_sha=1), "Argument 'from_sha' has incorrect type (expected str, got int)"),
    (lambda d: d.export_state(sha=1), "Argument 'sha' has incorrect type (expected str, got int)"),
    (lambda d: d.set_agent("x", agent="y"), "set_agent() got an unexpected keyword argument 'agent'"),
    (lambda d: d.commit(b"m"), "Argument 'message' has incorrect type (expected str, got bytes)"),
])
def test_argument_errors(M, dag, call, message):
    with pytest.raises(TypeError) as ei:
        call(dag)
    assert str(ei.value) == message
