"""The folder view: node records, listings of the four folders, and the lazily opened history."""

import dataclasses
import datetime
import logging
import os
import sys
import types

import pytest

from tarnwick_util import ROOT, record


# ---------------------------------------------------------------- records and constants

def test_node_record_fields_defaults_and_map(tarnwick):
    fields = dataclasses.fields(tarnwick.CodingFileNode)
    assert [f.name for f in fields] == ["name", "path", "type", "size", "last_modified", "content_type",
                                        "id", "language", "line_count", "token_estimate"]
    node = tarnwick.CodingFileNode("a.py", "//files/py/a.py/", "file")
    assert (node.size, node.content_type, node.id, node.language, node.line_count, node.token_estimate) == \
        (0, "file", None, None, 0, 0)
    datetime.datetime.fromisoformat(node.last_modified)
    assert node.to_dict() == {"name": "a.py", "path": "files/py/a.py", "type": "file"}
    assert list(node.to_dict()) == ["name", "path", "type"]
    with pytest.raises(TypeError):
        tarnwick.CodingFileNode("a", "b")


def test_language_extensions(tarnwick):
    ext = tarnwick.LANGUAGE_EXTENSIONS
    assert list(ext) == ["python", "javascript", "typescript", "java", "cpp", "c", "csharp", "go", "rust",
                         "ruby", "php", "swift", "kotlin", "html", "css", "sql", "shell", "yaml", "json",
                         "toml", "markdown", "xml"]
    assert ext["cpp"] == [".cpp", ".cc", ".cxx", ".hpp", ".h"] and ext["c"] == [".c", ".h"]
    assert ext["shell"] == [".sh", ".bash", ".zsh", ".ps1", ".bat", ".cmd"]
    assert sum(len(v) for v in ext.values()) == 48


def test_node_builds_the_three_key_map(tw):
    assert tw._node("x", "yes", "/a/b/") == {"name": "x", "path": "a/b", "type": "directory"}
    assert tw._node("x", 0, "a", size=2.9, date="", content_type="json", id="i", language="go",
                    line_count=True, token_estimate=3) == {"name": "x", "path": "a", "type": "file"}


@pytest.mark.parametrize("kw,name,expected,got", [
    ({"name": 1}, "name", "str", "int"),
    ({"path": None}, "path", "str", "NoneType"),
    ({"size": "3"}, "size", "int", "str"),
    ({"date": 3}, "date", "str", "int"),
    ({"content_type": None}, "content_type", "str", "NoneType"),
    ({"id": b"x"}, "id", "str", "bytes"),
    ({"language": 1}, "language", "str", "int"),
    ({"line_count": []}, "line_count", "int", "list"),
    ({"token_estimate": None}, "token_estimate", "int", "NoneType"),
])
def test_node_argument_types(tw, kw, name, expected, got):
    args = {"name": "n", "is_dir": False, "path": "p"} | kw
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        tw._node(**args)


# ---------------------------------------------------------------- root, unknown folders, stats

@pytest.mark.parametrize("path", ["", "/", "///"])
def test_root_lists_four_folders_without_touching_storage(tw, store, path):
    assert tw.list_dir("a", path) == ROOT
    assert tw.list_dir("a") == ROOT
    assert not os.path.exists(os.path.join(store.root_path, "agents", "a"))
    assert not os.path.exists(os.path.join(store.root_path, ".kelmora"))


@pytest.mark.parametrize("path", ["nope", "stats/overview.json", "sessions/x", "files/text/x", "snapshots/x",
                                  "filesx", "fi/les"])
def test_paths_that_name_no_folder_list_nothing(tw, seed, path):
    seed("a", [record("3f2a9c1e-1", "x.py", "text")])
    assert tw.list_dir("a", path) == []


def test_stats_folder(tw, store):
    nodes = [{"name": "overview.json", "path": "stats/overview.json", "type": "file"},
             {"name": "token_savings.json", "path": "stats/token_savings.json", "type": "file"}]
    assert tw.list_dir("nobody", "/stats/") == nodes and tw.list_dir("x", "STATS") == nodes
    assert not os.path.exists(os.path.join(store.root_path, "agents", "nobody"))


def test_listing_argument_types(tw):
    with pytest.raises(TypeError, match="Argument 'agent_id'"):
        tw.list_dir(1)
    with pytest.raises(TypeError, match="Argument 'path'"):
        tw.list_dir("a", None)
    with pytest.raises(TypeError, match="Argument 'parts'"):
        tw._list_files("a", ("files",))
    with pytest.raises(TypeError, match="Argument 'contexts'"):
        tw._contexts_to_nodes(None, "files/x")


# ---------------------------------------------------------------- files

def test_files_of_an_agent_without_contexts(tw):
    assert tw.list_dir("a", "files") == [{"name": "(empty)", "path": "files", "type": "directory"}]


def test_language_folders_sort_by_code_point_and_count(tw, seed):
    seed("a", [record("1", "a.txt", "text"), record("2", "b.txt", "text"), record("3", "c.md", "markdown"),
               record("4", "d.go", "Go")])
    assert tw.list_dir("a", "files") == [
        {"name": "Go (1)", "path": "files/Go", "type": "directory"},
        {"name": "markdown (1)", "path": "files/markdown", "type": "directory"},
        {"name": "text (2)", "path": "files/text", "type": "directory"},
    ]


def test_record_without_language_lives_in_other(tw, seed):
    seed("a", [record("aaaaaaaa-1", "x.txt", "text"), record("bbbbbbbb-2", "y", None)])
    assert tw.list_dir("a", "files") == [
        {"name": "other (1)", "path": "files/other", "type": "directory"},
        {"name": "text (1)", "path": "files/text", "type": "directory"},
    ]
    assert tw.list_dir("a", "files/other") == [{"name": "y", "path": "files/other/bbbbbbbb_y", "type": "file"}]


def test_language_folder_nodes(tw, seed):
    seed("a", [
        record("3f2a9c1e-aaaa-bbbb", "server.py", "text", last_accessed_at="", created_at="2024-01-01T00:00:00"),
        {"file_name": "noid.py", "language": "text"},
        record("cccccccc-bad-size", "bad.py", "text", size_bytes="12"),
        record(None, "nullid.py", "text"),
        record("dddddddd", "other-lang.py", "python"),
        {"id": "eeeeeeeeee", "language": "text"},
        record("ffffffff-float", "f.py", "text", size_bytes=1.5, line_count=2.0, token_estimate=True),
    ])
    expected = [
        {"name": "server.py", "path": "files/text/3f2a9c1e_server.py", "type": "file"},
        {"name": "noid.py", "path": "files/text/unknown_noid.py", "type": "file"},
        {"name": "unknown", "path": "files/text/eeeeeeee_unknown", "type": "file"},
        {"name": "f.py", "path": "files/text/ffffffff_f.py", "type": "file"},
    ]
    assert tw.list_dir("a", "files/text") == expected
    assert tw.list_dir("a", "FILES/text/") == expected
    assert tw.list_dir("a", "files/Text") == []


def test_a_record_that_is_not_a_map_fails_the_language_listing(tw, seed):
    seed("a", [record("1", "a", "text"), ["not", "a", "map"]])
    with pytest.raises(AttributeError):
        tw.list_dir("a", "files")
    with pytest.raises(AttributeError):
        tw.list_dir("a", "files/text")
    # Building the nodes of a given list skips it instead.
    assert tw._contexts_to_nodes([["x"], record("12345678", "a", "text")], "files/text") == \
        [{"name": "a", "path": "files/text/12345678_a", "type": "file"}]


def test_damaged_list_propagates(tw, store, seed):
    seed("a", [])
    path = os.path.join(store._get_agent_path("a"), "file_contexts.json")
    with open(path, "w") as f:
        f.write("{not json")
    with pytest.raises(ValueError):
        tw.list_dir("a", "files")


def test_reading_files_creates_the_agent_folder(tw, store):
    tw.list_dir("new", "files")
    assert os.path.isfile(os.path.join(store._get_agent_path("new"), "file_contexts.json"))


# ---------------------------------------------------------------- sessions

def test_sessions_lists_the_newest_twenty(tw, seed):
    sessions = [{"session_id": f"session-{i:02d}-0123456789", "started_at": f"2024-01-{i:02d}T00:00:00"}
                for i in range(1, 26)]
    seed("a", sessions, "coding_sessions")
    nodes = tw.list_dir("a", "sessions")
    assert nodes == [{"name": f"session_session-{i:02d}-0.json", "path": f"sessions/session-{i:02d}-0.json",
                      "type": "file"} for i in range(6, 26)]
    assert tw.list_dir("a", "sessions/session-06-0.json") == []


def test_session_ids_short_and_missing(tw, seed):
    seed("a", [{"session_id": "abc"}, {"started_at": None}], "coding_sessions")
    assert tw.list_dir("a", "sessions") == [
        {"name": "session_abc.json", "path": "sessions/abc.json", "type": "file"},
        {"name": "session_unknown.json", "path": "sessions/unknown.json", "type": "file"},
    ]


def test_a_bad_session_record_fails_the_listing(tw, seed):
    seed("a", [{"session_id": "ok"}, {"session_id": "x", "started_at": 5}], "coding_sessions")
    with pytest.raises(TypeError, match="Argument 'date'"):
        tw.list_dir("a", "sessions")


# ---------------------------------------------------------------- snapshots and the history

def test_snapshots_newest_twenty_with_cut_messages(tw, seed):
    seed("a", [record("1", "a.py")])
    shas = [tw.commit_snapshot("a", f"snapshot {i} " + "x/" * 30) for i in range(25)]
    nodes = tw.list_dir("a", "snapshots")
    assert len(nodes) == 20
    expected = []
    for i in range(24, 4, -1):
        msg = (f"snapshot {i} " + "x/" * 30)[:40]
        expected.append({"name": f"{shas[i][:8]}_{msg}.json", "path": f"snapshots/{shas[i][:8]}.json",
                         "type": "file"})
    assert nodes == expected
    assert tw.list_dir("b", "snapshots") == []


def test_damaged_commit_empties_the_snapshot_listing(tw, seed, caplog):
    seed("a", [record("1", "a.py")])
    sha = tw.commit_snapshot("a")
    obj = os.path.join(tw.store.root_path, ".kelmora", "objects", sha[:2], sha[2:])
    os.chmod(obj, 0o644)
    with open(obj, "wb") as f:
        f.write(b"not zlib")
    with caplog.at_level(logging.WARNING, logger="brivane_mcp.kelmora_coding.tarnwick"):
        assert tw.list_dir("a", "snapshots") == []
    assert any("listing snapshots" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("path", ["snapshots", "snapshots/x", "SNAPSHOTS/a/b"])
def test_without_history_module(tw, no_history, path):
    assert tw.dag is None and tw._dag is None
    assert tw.list_dir("a", path) == [{"name": "(no .kelmora initialized)", "path": "snapshots", "type": "file"}]


def test_history_opens_lazily_once(tw, store):
    kelmora = os.path.join(store.root_path, ".kelmora")
    assert tw.store is store and tw._dag is None and not os.path.exists(kelmora)
    dag = tw.dag
    assert type(dag).__name__ == "MemoryDAG" and tw._dag is dag and tw.dag is dag
    for sub in ("objects", "refs/heads", "refs/tags", "refs/agents"):
        assert os.path.isdir(os.path.join(kelmora, sub))


def test_history_retried_after_the_module_appears(tw, monkeypatch):
    monkeypatch.setitem(sys.modules, "brivane_mcp.kelmora.marvish", None)
    monkeypatch.setitem(sys.modules, "kelmora.marvish", None)
    assert tw.dag is None
    monkeypatch.undo()
    assert tw.dag is not None


def _fake_module(name, cls):
    mod = types.ModuleType(name)
    mod.MemoryDAG = cls
    return mod


def test_history_falls_back_to_top_level_package(tw, store, monkeypatch):
    calls = []

    class Recorder:
        def __init__(self, *args, **kw):
            calls.append((args, kw))

    class Refuses:
        def __init__(self, **kw):
            raise ImportError("a dependency is missing")

    # The package-relative module reports an import failure when built.
    monkeypatch.setitem(sys.modules, "brivane_mcp.kelmora.marvish", _fake_module("m", Refuses))
    monkeypatch.setitem(sys.modules, "kelmora", types.ModuleType("kelmora"))
    monkeypatch.setitem(sys.modules, "kelmora.marvish", _fake_module("kelmora.marvish", Recorder))
    assert isinstance(tw.dag, Recorder)
    assert calls == [((), {"root_path": os.path.join(store.root_path, ".kelmora")})]
    assert type(calls[0][1]["root_path"]) is str


def test_history_module_without_the_class_counts_as_missing(tw, monkeypatch):
    monkeypatch.setitem(sys.modules, "brivane_mcp.kelmora.marvish", types.ModuleType("m"))
    monkeypatch.setitem(sys.modules, "kelmora.marvish", None)
    assert tw.dag is None


def test_other_errors_while_opening_propagate(tw, store):
    with open(os.path.join(store.root_path, ".kelmora"), "w") as f:
        f.write("a file where the history's folder belongs")
    with pytest.raises(OSError):
        tw.dag
    assert tw._dag is None
    with pytest.raises(OSError):
        tw.list_dir("a", "snapshots")
