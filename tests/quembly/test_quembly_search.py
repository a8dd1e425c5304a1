"""The search request: file name and route tokens, default query, broad top-k, response, arguments."""

import pytest

from quembly_fakes import FakeClient, FakeStore, FakeVectors


@pytest.fixture
def recorder(quembly):
    """A retriever whose scoring records how search called it."""

    class Recorder(quembly.Quembly):
        def _hybrid_search_chunks(self, *args, **kwargs):
            self.seen = (args, kwargs)
            return ["hit1", "hit2"]

    return Recorder(FakeStore(), FakeVectors(embedding_client=FakeClient()))


@pytest.mark.parametrize("query,top_k,cleaned,file_filter,routes,broad,effective", [
    ("where is login handled in auth.py", 5, "where is login handled in", "auth.py", [], False, 5),
    ("explain (Main.PY)", 5, "explain", "Main.PY", [], False, 5),
    ("app.py", 5, "summary overview", "app.py", [], True, 8),
    ("show routes in /api/users/ and app/main.py", 5, "show routes in /api/users/ and", "app/main.py",
     ["api/users"], True, 8),
    ("check /health endpoint", 5, "check /health endpoint", None, [], False, 5),
    ("compare a.py and b.py", 5, "compare  and b.py", "a.py", [], False, 5),
    ("data.py and mydata.py", 5, "and my", "data.py", [], False, 5),
    ("config.yaml:12", 5, "config.yaml:12", None, [], False, 5),
    ("see src/lib.d/users and ..py", 5, "see src/lib.d/users and ..py", None, ["src/lib.d/users"], False, 5),
    ("a/b.txt2 c/d x.py e/f", 5, "a/b.txt2 c/d  e/f", "x.py", ["c/d"], False, 5),
    ("list handlers", 3, "list handlers", None, [], True, 3),
    ("list handlers", 6, "list handlers", None, [], True, 8),
    ("list handlers", 10, "list handlers", None, [], True, 10),
    ("summarize handlers", 6, "summarize handlers", None, [], False, 6),
    ("", 5, "summary overview", None, [], True, 8),
    ("   ", 5, "   ", None, [], False, 5),
    ("RELATED\tcode", 7.9, "RELATED\tcode", None, [], True, 8),
    ("related code", True, "related code", None, [], True, 1),
    ("show", -3, "show", None, [], True, -3),
])
def test_search_request(recorder, query, top_k, cleaned, file_filter, routes, broad, effective):
    paths = ["a.py"]
    response = recorder.search("agent", query, top_k=top_k, file_paths_filter=paths)
    args, kwargs = recorder.seen
    assert args == ("agent", cleaned, effective, 0.55) and type(args[2]) is int and type(args[3]) is float
    assert list(kwargs) == ["file_filter", "route_tokens", "is_broad", "file_paths_filter"]
    assert kwargs["file_filter"] == file_filter and kwargs["route_tokens"] == routes
    assert kwargs["is_broad"] is broad and kwargs["file_paths_filter"] is paths
    assert response == {"status": "search_results", "query": cleaned, "filter": file_filter,
                        "results": ["hit1", "hit2"], "count": 2}
    assert list(response) == ["status", "query", "filter", "results", "count"]


def test_alpha_and_positional_arguments(recorder):
    recorder.search("a", "q", 5, 1)
    assert recorder.seen[0][3] == 1.0 and type(recorder.seen[0][3]) is float
    assert recorder.seen[1]["file_paths_filter"] is None


@pytest.mark.parametrize("kwargs,message", [
    ({"agent_id": 1, "query": "q"}, "Argument 'agent_id' has incorrect type (expected str, got int)"),
    ({"agent_id": "a", "query": b"q"}, "Argument 'query' has incorrect type (expected str, got bytes)"),
    ({"agent_id": "a", "query": "q", "top_k": None}, "Argument 'top_k' has incorrect type (expected int, got NoneType)"),
    ({"agent_id": "a", "query": "q", "top_k": "5"}, "Argument 'top_k' has incorrect type (expected int, got str)"),
    ({"agent_id": "a", "query": "q", "hybrid_alpha": None},
     "Argument 'hybrid_alpha' has incorrect type (expected float, got NoneType)"),
    ({"agent_id": "a", "query": "q", "file_paths_filter": ("a",)},
     "Argument 'file_paths_filter' has incorrect type (expected list, got tuple)"),
])
def test_search_argument_errors(recorder, kwargs, message):
    with pytest.raises(TypeError) as e:
        recorder.search(**kwargs)
    assert str(e.value) == message and not hasattr(recorder, "seen")


def test_search_end_to_end_with_fakes(make):
    chunks = [{"hash_id": "h", "name": "login", "summary": "handles login", "type": "function"},
              {"hash_id": "g", "name": "other", "type": "class"}]
    q, ref = make([{"file_path": "src/auth.py", "chunks": chunks}, {"file_path": "x.py", "chunks": chunks}],
                  {"h": [1.0, 0.0], "g": [0.0, 1.0]})
    for query in ("where is login handled in auth.py", "list classes", "", "login", "api/users login"):
        got = q.search("a", query)
        assert got == ref.search("a", query)
        assert got["count"] == len(got["results"])
    assert q.search("a", "login in auth.py")["results"][0]["file_path"] == "src/auth.py"
    assert {h["file_path"] for h in q.search("a", "login in auth.py")["results"]} == {"src/auth.py"}


def test_scoring_failures_propagate(quembly):
    class Broken(quembly.Quembly):
        def _hybrid_search_chunks(self, *args, **kwargs):
            raise OSError("disk")

    with pytest.raises(OSError, match="disk"):
        Broken(FakeStore(), FakeVectors(embedding_client=FakeClient())).search("a", "q")
