"""search_codebase: the retriever's answer, call chains, purpose groups, timing."""

import inspect

import pytest
from pelvane_fakes import Recorder

AGENT = "agent-1"
GROUPS = ["storage_operations", "search_operations", "encoding_operations", "llm_interactions", "other"]


def test_search_over_indexed_files(api, py_file):
    api.index_file(AGENT, py_file)
    got = api.search_codebase(AGENT, "save the cart", top_k=3, trace_calls=True, group_by="semantic_purpose")
    assert list(got) == ["status", "query", "filter", "results", "count", "call_chain", "grouped_results"]
    assert got["status"] == "search_results" and 0 < got["count"] <= 3
    hits = got["results"]
    assert {h["file_path"] for h in hits} == {py_file}
    # One line per hit, then one per call of its chunk.
    expected = []
    for h in hits:
        c = h["chunk"]
        expected.append(f"shop.py:{c['name']} [line {c['start_line']}]")
        expected += [f"  \u2192 {call['target']} [line {call['line']}]" for call in c.get("calls", [])]
    assert got["call_chain"] == expected
    assert any(line.startswith("  \u2192 ") for line in expected)
    grouped = got["grouped_results"]
    assert list(grouped) == GROUPS
    assert sorted(id(h) for g in grouped.values() for h in g) == sorted(id(h) for h in hits)  # the very hits
    assert api.performance_profile(AGENT)["profile"]["search"]["count"] == 1


def test_plain_search_and_alias_add_nothing(api, py_file):
    api.index_file(AGENT, py_file)
    plain = api.search_codebase(AGENT, "cart")
    assert list(plain) == ["status", "query", "filter", "results", "count"]
    assert list(api.get_mem(AGENT, "cart", 2)) == list(plain)
    assert api.get_mem(AGENT, "cart", 1)["count"] == 1


def test_documentation_and_signature(pelvane):
    f = pelvane.Pelvane.search_codebase
    assert f.__doc__ == "Search the indexed codebase with hybrid semantic + keyword search.\nAlias: get_mem."
    assert str(inspect.signature(f)) == (
        "(self, agent_id: 'str', query: 'str', top_k: 'int' = 5, file_paths: 'list | None' = None, "
        "trace_calls: 'bool' = False, group_by: 'str | None' = None) -> 'dict'")


@pytest.fixture
def answer_with(api):
    """Makes the retriever answer the given hits; returns its recorder."""

    def make(hits):
        api.retriever = Recorder(search={"status": "search_results", "results": hits, "count": len(hits)})
        return api.retriever

    return make


def test_retriever_call_and_top_k_conversion(api, answer_with):
    r = answer_with([])
    paths = ["a.py"]
    api.search_codebase(AGENT, "q", 3.9, paths)
    api.search_codebase(AGENT, "q", top_k=True)
    assert r.calls[0] == ("search", (AGENT, "q"), {"top_k": 3, "file_paths_filter": paths})
    assert r.calls[0][2]["file_paths_filter"] is paths and type(r.calls[0][2]["top_k"]) is int
    assert r.calls[1][2]["top_k"] == 1


def test_empty_answer_gets_empty_chain_and_groups(api, answer_with):
    answer_with([])
    got = api.search_codebase(AGENT, "q", trace_calls=1, group_by="semantic_purpose")
    assert got["call_chain"] == [] and got["grouped_results"] == {g: [] for g in GROUPS}


def test_call_chain_lines(api, answer_with):
    answer_with([
        {"file_path": "pkg/sub/a.py", "chunk": {"name": "f", "start_line": 4,
                                                 "calls": [{"target": "g", "line": 5}, {"target": "h"}, {"line": 7}]}},
        {"chunk": {}},
        {"file_path": "b.py"},
        {"file_path": "c.py", "chunk": {"name": 3.5, "start_line": None, "calls": []}},
    ])
    assert api.search_codebase(AGENT, "q", trace_calls=True)["call_chain"] == [
        "a.py:f [line 4]", "  \u2192 g [line 5]", "  \u2192 h [line None]", "  \u2192 None [line 7]",
        ":unknown [line 0]",
        "b.py:unknown [line 0]",
        "c.py:3.5 [line None]",
    ]


@pytest.mark.parametrize(
    "content, summary, group",
    [
        ("record user feedback", "", "storage_operations"),  # "feedback" holds "db"
        ("count the tokens", "", "encoding_operations"),
        ("update then search", "", "storage_operations"),  # the earlier row wins
        ("", "Query the Database", "storage_operations"),  # case ignored in the text
        ("", "LOOKUP by name", "search_operations"),
        ("ask the MODEL", "", "llm_interactions"),
        ("plain arithmetic", "adds numbers", "other"),
        ("sto", "re", "other"),  # joined with a blank: "sto re"
    ],
)
def test_purpose_groups(api, answer_with, content, summary, group):
    hit = {"file_path": "a.py", "chunk": {"content": content, "summary": summary}}
    answer_with([hit])
    got = api.search_codebase(AGENT, "q", group_by="semantic_purpose")["grouped_results"]
    assert [g for g, hits in got.items() if hits] == [group]
    assert got[group][0] is hit


def test_grouping_needs_the_exact_key_and_text_fields(api, answer_with):
    answer_with([{"chunk": {"content": "save"}}])
    for other in ["Semantic_Purpose", "purpose", None]:
        assert "grouped_results" not in api.search_codebase(AGENT, "q", group_by=other)
    answer_with([{"chunk": {"content": 5}}])
    with pytest.raises(TypeError):
        api.search_codebase(AGENT, "q", group_by="semantic_purpose")


def test_chain_then_groups_and_timing_of_the_retriever_only(api, answer_with):
    answer_with([{"file_path": "x.py", "chunk": {"name": "n", "content": "embed"}}])
    recorded = []
    api._record_perf = lambda op, ms: recorded.append((op, ms))
    got = api.search_codebase(AGENT, "q", trace_calls=True, group_by="semantic_purpose")
    assert list(got)[-2:] == ["call_chain", "grouped_results"]
    assert [op for op, _ in recorded] == ["search"] and type(recorded[0][1]) is float


def test_retriever_failures_and_odd_answers(api):
    api.retriever = Recorder(search=lambda *a, **k: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        api.search_codebase(AGENT, "q")
    assert api._perf_tracker["search"]["count"] == 0
    api.retriever = Recorder(search=["not", "a", "map"])
    with pytest.raises(TypeError):
        api.search_codebase(AGENT, "q")
    assert api._perf_tracker["search"]["count"] == 1
    api.retriever = Recorder(search=None)
    assert api.search_codebase(AGENT, "q") is None
