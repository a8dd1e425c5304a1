"""The facade: construction, timing profile, pass-throughs, listing, snapshots, aliases, argument tests."""

import inspect
import os

import pytest
from pelvane_fakes import Recorder

from brivane_mcp.kelmora_coding import drosk, nimbrel, ottrin, quembly, tarnwick

AGENT = "agent-1"


def test_module_exposes_the_component_classes(pelvane):
    assert pelvane.CodingContextStore is drosk.CodingContextStore
    assert pelvane.Nimbrel is nimbrel.Nimbrel
    assert pelvane.Ottrin is ottrin.Ottrin
    assert pelvane.Quembly is quembly.Quembly
    assert pelvane.Tarnwick is tarnwick.Tarnwick
    [param] = inspect.signature(pelvane.Pelvane).parameters.values()
    assert (param.name, param.default) == ("root_path", "./.kelmora_coding")


def test_class_lists_its_methods_in_the_class_order(pelvane):
    # The order help() and vars() show: the methods are defined across several
    # files but added to the class in one fixed order.
    assert [n for n in vars(pelvane.Pelvane) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "_record_perf", "list_directory", "get_token_savings", "_estimate_file_tokens",
        "dependency_graph", "delta_update", "cache_stats", "invalidate_cache", "summarize_context",
        "create_snapshot", "compare_snapshots", "usage_report", "performance_profile", "usage_analysis",
        "circular_dependency_check", "index_file", "reindex_file", "search_codebase", "remove_index",
        "list_indexed_files", "create_mem", "get_mem", "update_mem", "delete_mem", "list_mems", "_ingest_file"]


def test_construction_wires_one_set_of_components(api, root, embed_service):
    assert list(vars(api)) == ["store", "yarbow", "builder", "retriever", "lomber", "_perf_tracker"]
    assert type(api.store) is drosk.CodingContextStore and str(api.store.root_path) == os.path.abspath(root)
    assert type(api.yarbow) is nimbrel.Nimbrel
    assert api.builder.store is api.store and api.builder.yarbow is api.yarbow
    assert api.retriever.store is api.store and api.retriever.yarbow is api.yarbow
    assert api.lomber.store is api.store
    # The vector store took the process-wide client, which the builder and retriever share.
    from brivane_mcp.kelmora import embedding

    client = embedding._embedding_client_singleton
    assert api.yarbow.embedding_client is client
    assert api.builder.embedding_client is client and api.retriever.embedding_client is client
    assert client.api_url == embed_service.rest_url
    zero = {"total_ms": 0, "count": 0, "last_ms": 0}
    assert api._perf_tracker == {"indexing": zero, "retrieval": zero, "search": zero, "embedding": zero}


def test_components_are_built_with_the_documented_arguments(pelvane, monkeypatch):
    made = []

    def fake(name):
        def build(*args, **kwargs):
            made.append((name, args, kwargs))
            return name

        return build

    for name in ("CodingContextStore", "Nimbrel", "Ottrin", "Quembly", "Tarnwick"):
        monkeypatch.setattr(pelvane, name, fake(name))
    p = pelvane.Pelvane("r")
    assert made == [
        ("CodingContextStore", (), {"root_path": "r"}),
        ("Nimbrel", (), {"root_path": "r"}),
        ("Ottrin", ("CodingContextStore", "Nimbrel"), {}),
        ("Quembly", ("CodingContextStore", "Nimbrel"), {}),
        ("Tarnwick", ("CodingContextStore",), {}),
    ]
    assert (p.store, p.lomber) == ("CodingContextStore", "Tarnwick")


def test_profile_of_a_new_instance_has_integer_zeros(api):
    got = api.performance_profile(AGENT)
    zero = {"avg_ms": 0, "count": 0}
    assert got == {"status": "ok", "profile": {"indexing": zero, "retrieval": zero, "search": zero, "embedding": zero}}
    assert all(type(e["avg_ms"]) is int for e in got["profile"].values())


def test_recording_and_profile_rounding(api):
    api._record_perf("indexing", 1.26)
    api._record_perf("indexing", 2)  # any real number, converted
    entry = api._perf_tracker["indexing"]
    assert entry == {"total_ms": 3.26, "count": 2, "last_ms": 2.0} and type(entry["last_ms"]) is float
    assert api.performance_profile(AGENT)["profile"]["indexing"] == {"avg_ms": 1.6, "count": 2}
    assert api.performance_profile("someone else") == api.performance_profile(AGENT)
    # Ties of the exact binary value: 2.25 -> 2.2, 0.35 (slightly less) -> 0.3.
    api._record_perf("search", 2.25)
    assert api._perf_tracker["search"]["last_ms"] == 2.2
    api._record_perf("search", 0.35)
    assert api._perf_tracker["search"]["last_ms"] == 0.3
    assert api.performance_profile(AGENT)["profile"]["search"] == {"avg_ms": round(2.6 / 2, 1), "count": 2}
    before = {k: dict(v) for k, v in api._perf_tracker.items()}
    api._record_perf("other", 5.0)  # ignored, no error
    assert api._perf_tracker == before


def test_pass_throughs_return_the_store_reports(api, py_file):
    api.index_file(AGENT, py_file)
    assert api.get_token_savings(AGENT) == api.store.get_token_savings_report(AGENT)
    assert api.usage_report(AGENT) == api.store.get_usage_report(AGENT)
    stats = api.cache_stats(AGENT)
    assert stats["overview"]["total_files"] == 1 and stats["freshness"]["fresh"] == 1
    listing = api.list_indexed_files(AGENT, 2.9, True)
    assert listing == {"total": 1, "items": []}  # limit 2, offset 1
    assert api.list_indexed_files(AGENT) == {"total": 1, "items": [{"file_path": py_file, "language": "python"}]}
    assert api.remove_index(AGENT, "never/indexed.py") is False
    assert api.remove_index(AGENT, py_file) is True
    assert api.list_indexed_files(AGENT)["total"] == 0


def test_pass_throughs_call_the_component_on_the_instance(api):
    api.store = Recorder(get_token_savings_report=[], get_detailed_cache_stats=None, get_usage_report="text",
                         delete_code_mem="anything", list_code_mems={"total": 0, "items": []})
    with pytest.raises(TypeError):
        api.get_token_savings(AGENT)  # a list where a map is declared
    assert api.cache_stats(AGENT) is None
    with pytest.raises(TypeError):
        api.usage_report(AGENT)
    assert api.remove_index(AGENT, "p") == "anything"  # untested
    assert api.delete_mem(AGENT, "p") == "anything"
    api.list_indexed_files(AGENT, limit=7.9, offset=-0.5)
    assert api.store.calls[-1] == ("list_code_mems", (AGENT, 7, 0), {})
    assert type(api.store.calls[-1][1][1]) is int


def test_list_directory(api):
    api.lomber = Recorder(list_dir=lambda agent, path: ["a", "b"])
    assert api.list_directory(AGENT) == {"status": "ok", "path": "/", "items": ["a", "b"], "count": 2}
    assert api.lomber.calls[-1] == ("list_dir", (AGENT, ""), {})
    assert api.list_directory(AGENT, "files")["path"] == "files"
    assert api.lomber.calls[-1] == ("list_dir", (AGENT, "files"), {})


def test_list_directory_over_the_real_view(api, py_file):
    api.index_file(AGENT, py_file)
    root = api.list_directory(AGENT)
    assert [n["name"] for n in root["items"]] == ["files", "sessions", "snapshots", "stats"] and root["count"] == 4
    langs = api.list_directory(AGENT, "files")
    assert langs["items"] == [{"name": "python (1)", "path": "files/python", "type": "directory"}]


def test_snapshots_end_to_end(api, py_file, tmp_path):
    api.index_file(AGENT, py_file)
    first = api.create_snapshot(AGENT)
    assert first["status"] == "ok" and first["message"] == "Snapshot" and len(first["sha"]) == 64
    other = tmp_path / "src" / "notes.md"
    other.write_text("# notes\n")
    api.index_file(AGENT, str(other))
    second = api.create_snapshot(AGENT, "two files")
    assert second["message"] == "two files"
    got = api.compare_snapshots(AGENT, first["sha"], second["sha"])
    assert list(got) == ["status", "sha_a", "sha_b", "diff"]
    assert got["status"] == "ok" and got["diff"]["summary"]["total_b"] > got["diff"]["summary"]["total_a"]
    assert api.compare_snapshots(AGENT, "nothing", second["sha"]) == {
        "status": "error",
        "message": "Could not compare snapshots nothing vs " + second["sha"]
        + ". Check SHAs or .kelmora availability.",
    }


@pytest.mark.parametrize("sha", ["", None])
def test_snapshot_failure_on_a_false_sha(api, sha):
    api.lomber = Recorder(commit_snapshot=sha)
    assert api.create_snapshot(AGENT, "m") == {
        "status": "error", "message": "Snapshot failed. Is .kelmora initialized? (Requires kelmora DAG backend)"}
    assert api.lomber.calls == [("commit_snapshot", (AGENT, "m"), {})]


def test_compare_fails_only_on_none(api):
    api.lomber = Recorder(get_diff={})
    assert api.compare_snapshots(AGENT, "a", "b") == {"status": "ok", "sha_a": "a", "sha_b": "b", "diff": {}}
    assert api.lomber.calls == [("get_diff", (AGENT, "a", "b"), {})]


def test_estimate_file_tokens(api, tmp_path):
    f = tmp_path / "ten"
    f.write_bytes(b"0123456789")
    (tmp_path / "empty").write_bytes(b"")
    assert api._estimate_file_tokens(str(f)) == 2
    assert api._estimate_file_tokens(str(tmp_path / "empty")) == 0
    assert api._estimate_file_tokens(str(tmp_path / "missing")) == 0
    assert api._estimate_file_tokens("bad\0name") == 0
    assert api._estimate_file_tokens(str(tmp_path)) == os.stat(tmp_path).st_size // 4  # a folder too


def test_aliases_forward_through_the_instance(api):
    seen = []

    def target(name, answer):
        def call(*args):
            seen.append((name, args))
            return answer
        return call

    api.index_file = target("index_file", {"i": 1})
    api.reindex_file = target("reindex_file", {"r": 1})
    api.search_codebase = target("search_codebase", {"s": 1})
    api.remove_index = target("remove_index", "untested")
    api.list_indexed_files = target("list_indexed_files", None)
    chunks = []
    assert api.create_mem(AGENT, "p", chunks) == {"i": 1}
    assert seen[-1][1][2] is chunks
    assert api.update_mem(AGENT, "p") == {"r": 1}
    assert api.get_mem(AGENT, "q", 2.5) == {"s": 1}
    assert api.delete_mem(AGENT, "p") == "untested"
    assert api.list_mems(AGENT, offset=3) is None
    assert seen == [("index_file", (AGENT, "p", chunks)), ("reindex_file", (AGENT, "p", None)),
                    ("search_codebase", (AGENT, "q", 2, None)), ("remove_index", (AGENT, "p")),
                    ("list_indexed_files", (AGENT, 50, 3))]
    api.index_file = target("index_file", ["not", "a", "map"])
    with pytest.raises(TypeError):
        api.create_mem(AGENT, "p")


class Text(str):
    pass


class Untouchable:
    def __getattr__(self, name):
        pytest.fail(f"component used: {name}")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.index_file(1, "p"), "Argument 'agent_id' has incorrect type (expected str, got int)"),
        (lambda a: a.index_file("a", Text("p")), "Argument 'file_path' has incorrect type (expected str, got Text)"),
        (lambda a: a.reindex_file("a", "p", ()), "Argument 'chunks' has incorrect type (expected list, got tuple)"),
        (lambda a: a._ingest_file("a", None), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
        (lambda a: a.search_codebase("a", "q", top_k="3"), "Argument 'top_k' has incorrect type (expected int, got str)"),
        (lambda a: a.search_codebase("a", b"q"), "Argument 'query' has incorrect type (expected str, got bytes)"),
        (lambda a: a.search_codebase("a", "q", file_paths="x"),
         "Argument 'file_paths' has incorrect type (expected list, got str)"),
        (lambda a: a.search_codebase("a", "q", group_by=1), "Argument 'group_by' has incorrect type (expected str, got int)"),
        (lambda a: a.get_mem("a", "q", None), "Argument 'top_k' has incorrect type (expected int, got NoneType)"),
        (lambda a: a.list_indexed_files("a", "5"), "Argument 'limit' has incorrect type (expected int, got str)"),
        (lambda a: a.list_mems("a", 1, [0]), "Argument 'offset' has incorrect type (expected int, got list)"),
        (lambda a: a.list_directory("a", None), "Argument 'path' has incorrect type (expected str, got NoneType)"),
        (lambda a: a.create_snapshot("a", 1), "Argument 'message' has incorrect type (expected str, got int)"),
        (lambda a: a.compare_snapshots("a", "x", None), "Argument 'sha_b' has incorrect type (expected str, got NoneType)"),
        (lambda a: a._record_perf("indexing", "1"), "Argument 'elapsed_ms' has incorrect type (expected float, got str)"),
        (lambda a: a._record_perf(None, 1.0), "Argument 'op' has incorrect type (expected str, got NoneType)"),
        (lambda a: a._estimate_file_tokens(b"p"), "Argument 'file_path' has incorrect type (expected str, got bytes)"),
        (lambda a: a.performance_profile(None), "Argument 'agent_id' has incorrect type (expected str, got NoneType)"),
        (lambda a: a.remove_index("a", 1), "Argument 'file_path' has incorrect type (expected str, got int)"),
        (lambda a: a.delete_mem(["a"], "p"), "Argument 'agent_id' has incorrect type (expected str, got list)"),
        (lambda a: a.create_mem("a", "p", {}), "Argument 'chunks' has incorrect type (expected list, got dict)"),
        (lambda a: a.get_token_savings(1), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_errors(api, call, message):
    # Tested before anything runs: no component is touched.
    for name in ("store", "yarbow", "builder", "retriever", "lomber"):
        setattr(api, name, Untouchable())
    with pytest.raises(TypeError) as e:
        call(api)
    assert str(e.value) == message


def test_constructor_refuses_a_non_text_root(pelvane, tmp_path):
    with pytest.raises(TypeError, match=r"Argument 'root_path' has incorrect type \(expected str, got PosixPath\)"):
        pelvane.Pelvane(tmp_path)
