"""Folder listings and the entry converters, against a recording store."""

import datetime

import pytest

from lomber_util import is_now_stamp


def names_paths(nodes):
    return [(n["name"], n["path"]) for n in nodes]


def assert_directories(nodes):
    for n in nodes:
        assert (n["type"], n["size"], n["content_type"], n["id"]) == ("directory", 0, "file", None)
        assert is_now_stamp(n["last_modified"])


@pytest.mark.parametrize("path", ["", "/", "///"])
def test_root_listing(view_of, path):
    v, store = view_of()
    nodes = v.list_dir("a", path)
    assert names_paths(nodes) == [(f, f) for f in ("context", "documents", "checkpoints", "logs", "agents")]
    assert_directories(nodes)
    assert store.calls == []
    assert names_paths(v.list_dir("a")) == names_paths(nodes)


@pytest.mark.parametrize("path,subs", [
    ("context", ["episodic", "semantic", "procedural", "working"]),
    ("/CONTEXT/", ["episodic", "semantic", "procedural", "working"]),
    ("Documents", ["knowledge", "references"]),
    ("checkpoints/", ["snapshots", "sessions"]),
    ("LOGS", ["activity", "errors"]),
])
def test_category_folders(view_of, path, subs):
    v, store = view_of()
    nodes = v.list_dir("a", path)
    category = path.strip("/").lower()
    assert names_paths(nodes) == [(s, f"{category}/{s}") for s in subs]
    assert_directories(nodes)
    assert store.calls == []


ENTRY = {"id": "abcdef1234", "created_at": "2024-01-01T09:30:00", "content": "hello",
         "filename": "a.md", "details": {}, "metadata": {}}


@pytest.mark.parametrize("path,op,limit,base", [
    ("Context/Episodic/anything/else", "list_memories", 100, "context/Episodic"),
    ("/documents/knowledge/", "list_documents", 100, "documents/knowledge"),
    ("checkpoints/sessions", "list_checkpoints", 50, "checkpoints/sessions"),
    ("logs/activity", "list_logs", 100, "logs/activity"),
])
def test_leaf_folders_ask_the_store_once(view_of, path, op, limit, base):
    v, store = view_of(**{op: [dict(ENTRY)]})
    nodes = v.list_dir("agent-1", path)
    second = path.strip("/").split("/")[1]
    assert store.calls == [(op, ("agent-1", second), [("limit", limit)])]
    assert len(nodes) == 1 and nodes[0]["path"] == f"{base}/{nodes[0]['name']}"
    assert nodes[0]["id"] == "abcdef1234"


@pytest.mark.parametrize("path,op,argname", [
    ("context/semantic", "list_memories", "memories"),
    ("documents/knowledge", "list_documents", "documents"),
    ("checkpoints/snapshots", "list_checkpoints", "checkpoints"),
    ("logs/errors", "list_logs", "logs"),
])
@pytest.mark.parametrize("answer", [None, ({"id": "x"},)])
def test_a_listing_that_is_no_list_names_the_converters_argument(view_of, path, op, argname, answer):
    v, _ = view_of(**{op: lambda *a, **k: answer})
    with pytest.raises(TypeError, match=rf"^Argument '{argname}' has incorrect type \(expected list, got \w+\)$"):
        v.list_dir("a", path)


def test_agents_folder(view_of):
    v, store = view_of(list_agents=["a1", "b 2"])
    nodes = v.list_dir("whoever", "agents")
    assert store.calls == [("list_agents", (), [])]
    assert names_paths(nodes) == [("a1", "agents/a1"), ("b 2", "agents/b 2")]
    assert_directories(nodes)

    v, store = view_of()
    nodes = v.list_dir("whoever", "Agents/Someone/x")
    assert store.calls == []
    assert names_paths(nodes) == [("context", "agents/Someone/context"), ("stats", "agents/Someone/stats.json")]
    assert (nodes[1]["type"], nodes[1]["content_type"], nodes[1]["size"], nodes[1]["id"]) == ("file", "json", 0, None)


def test_an_agent_id_that_is_not_text_fails_the_agents_listing(view_of):
    v, _ = view_of(list_agents=["a1", 7])
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        v.list_dir("a", "agents")


def test_other_categories_and_argument_tests(view_of):
    v, store = view_of()
    assert v.list_dir("a", "files/x") == []
    assert store.calls == []
    with pytest.raises(TypeError, match=r"^Argument 'agent_id' has incorrect type \(expected str, got NoneType\)$"):
        v.list_dir(None, "")
    with pytest.raises(TypeError, match=r"^Argument 'path' has incorrect type \(expected str, got NoneType\)$"):
        v.list_dir("a", None)


# ---------------------------------------------------------------- converters

def convert(lb, which, entries, base="b"):
    return getattr(lb.LocalLomber(None), f"_{which}_to_nodes")(entries, base)


def test_memory_nodes(lb):
    when = datetime.datetime(2024, 3, 5, 14, 7, 9, 123456).isoformat()
    nodes = convert(lb, "memories", [
        {"id": "abcdef1234", "created_at": "2024-01-01T09:30:00", "content": "hello"},
        {"id": "x1", "created_at": when, "content": "", "lossless_restatement": "restated"},
        {"id": 12345678901, "content": {"a": 1}},              # no created_at: "unknown", stamped now
        {"created_at": None, "content": None, "lossless_restatement": None},
    ], base="context/episodic")
    assert [(n["name"], n["size"], n["id"]) for n in nodes] == [
        ("2024-01-01T09-30-00_abcdef12.json", 5, "abcdef1234"),
        ("2024-03-05T14-07-09_x1.json", 8, "x1"),
        ("unknown_12345678.json", 8, "12345678901"),
        ("None_unknown.json", 4, "unknown"),
    ]
    assert nodes[0]["path"] == "context/episodic/2024-01-01T09-30-00_abcdef12.json"
    assert nodes[0]["last_modified"] == "2024-01-01T09:30:00" and nodes[1]["last_modified"] == when
    assert is_now_stamp(nodes[2]["last_modified"]) and is_now_stamp(nodes[3]["last_modified"])
    assert {(n["type"], n["content_type"]) for n in nodes} == {("file", "json")}


def test_document_nodes(lb):
    nodes = convert(lb, "documents", [
        {"id": "12345678abcd"},
        {"id": "d2", "filename": None},                      # left out
        {"id": "d3", "filename": "a.md", "size_bytes": "10"},  # left out
        {"id": "d4", "filename": "a.md", "size_bytes": None},  # left out
        {"id": "d5", "filename": "r.txt", "size_bytes": 10.9, "content_type": "text"},
        {"id": "d6", "filename": 5},                          # left out
    ])
    assert [(n["name"], n["path"], n["size"], n["content_type"]) for n in nodes] == [
        ("Doc_12345678.md", "b/Doc_12345678.md", 0, "markdown"),
        ("r.txt", "b/r.txt", 10, "text"),
    ]


def test_checkpoint_and_log_nodes(lb):
    cps = convert(lb, "checkpoints", [{"id": "c" * 12, "created_at": "2024-01-01T10:00:00"},
                                      {"id": "c2", "metadata": {"a": 1}}])
    assert [(n["name"], n["size"], n["content_type"]) for n in cps] == [
        ("Checkpoint_2024-01-01T10-00-00_cccccccc.json", 2, "json"),
        ("Checkpoint_unknown_c2.json", 8, "json")]
    logs = convert(lb, "logs", [{"id": "l1", "created_at": "2024-01-01T10:00:00"},
                                {"id": "l2", "details": {"k": "v"}}])
    assert [(n["name"], n["size"], n["content_type"]) for n in logs] == [
        ("Log_2024-01-01T10-00-00_l1.txt", 2, "text"), ("Log_unknown_l2.txt", 10, "text")]


class Boom:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


@pytest.mark.parametrize("which", ["memories", "documents", "checkpoints", "logs"])
def test_only_ordinary_errors_leave_an_entry_out(lb, which):
    good = {"id": "ok", "filename": "f"}
    entries = ["text", good, {"id": "x", "created_at": 5, "filename": "f"}, {"id": Boom(ValueError("no"))}, None,
               good]
    nodes = convert(lb, which, entries)
    assert [n["id"] for n in nodes] == ["ok", "ok"]
    with pytest.raises(KeyboardInterrupt):
        convert(lb, which, [good, {"id": Boom(KeyboardInterrupt())}])


@pytest.mark.parametrize("which", ["memories", "documents", "checkpoints", "logs"])
def test_converter_argument_tests(lb, which):
    v = lb.LocalLomber(None)
    fn = getattr(v, f"_{which}_to_nodes")
    with pytest.raises(TypeError, match=rf"^Argument '{which}' has incorrect type \(expected list, got NoneType\)$"):
        fn(None, "b")
    with pytest.raises(TypeError, match=rf"^Argument '{which}' has incorrect type \(expected list, got tuple\)$"):
        fn((), "b")
    with pytest.raises(TypeError, match=r"^Argument 'base_path' has incorrect type \(expected str, got int\)$"):
        fn([], 1)
