"""summarize_context: brief, normal and detailed views, re-indexing on a miss or a stale context."""

import pytest

AGENT = "agent-1"
EM = "\u2014"


def seed(api, path, chunks, language="python"):
    """Stores a record with exactly these chunks (their vectors not needed)."""
    api.store.store_file_chunks(AGENT, path, chunks, language)


def test_brief_line(api, tmp_path):
    path = tmp_path / "m.py"
    path.write_text("anything")
    seed(api, str(path), [{"type": "function", "name": "a"}, {"type": "class", "name": "B"},
                          {"type": "function", "name": "c"}, {"type": "method", "name": "D.e"}, {"name": "x"}])
    got = api.summarize_context(AGENT, str(path))
    assert got == {"status": "ok", "verbosity": "brief", "file": "m.py", "language": "python",
                   "summary": f"m.py (python): 5 chunks {EM} 2 functions, 1 classs, 1 methods, 1 blocks. Key: a, B, c"}


def test_brief_line_limits_and_empty(api, tmp_path):
    path = tmp_path / "many.py"
    path.write_text("x")
    seed(api, str(path), [{"type": "class", "name": f"C{i}"} for i in range(10)] + [{"type": "function", "name": ""}])
    assert api.summarize_context(AGENT, str(path))["summary"].endswith(
        f"11 chunks {EM} 10 classs, 1 functions. Key: C0, C1, C2, C3, C4, C5, C6, C7")
    empty = tmp_path / "empty.py"
    empty.write_text("y")
    seed(api, str(empty), [])
    assert api.summarize_context(AGENT, str(empty))["summary"] == f"empty.py (python): 0 chunks {EM} . Key: "


def test_views_and_freshness(api, tmp_path):
    path = tmp_path / "m.py"
    path.write_text("z")
    seed(api, str(path), [{"type": "function", "name": "f", "content": "c", "summary": "s", "keywords": ["k"]},
                          {"name": "g"}])
    detailed = api.summarize_context(AGENT, str(path), "detailed")
    assert detailed == {"status": "ok", "verbosity": "detailed", "file": "m.py", "language": "python",
                        "chunks": [{"name": "f", "type": "function", "content": "c", "summary": "s", "keywords": ["k"]},
                                   {"name": "g", "type": "", "content": "", "summary": "", "keywords": []}],
                        "total_chunks": 2}
    for verbosity in ["normal", "Brief", "anything"]:
        got = api.summarize_context(AGENT, str(path), verbosity)
        assert list(got) == ["status", "verbosity", "file", "language", "code_flow", "freshness"]
        assert got["verbosity"] == "normal" and got["freshness"] == "fresh" and isinstance(got["code_flow"], dict)
    path.unlink()
    got = api.summarize_context(AGENT, str(path), "normal")
    assert got["freshness"] == "missing"  # answered from the record, no re-index
    assert api.performance_profile(AGENT)["profile"]["indexing"]["count"] == 0


def test_miss_and_stale_reindex(api, tmp_path, py_file):
    redundant = py_file.replace("/src/", "/src/./")
    got = api.summarize_context(AGENT, redundant)
    assert got["status"] == "ok" and got["file"] == "shop.py" and "Cart" in got["summary"]
    assert api.performance_profile(AGENT)["profile"]["indexing"]["count"] == 1
    with open(py_file, "a") as f:
        f.write("\n\ndef later():\n    return 2\n")
    got = api.summarize_context(AGENT, py_file, "normal")
    assert got["freshness"] == "fresh"  # the second retrieval's
    assert api.performance_profile(AGENT)["profile"]["indexing"]["count"] == 2
    assert "later" in api.summarize_context(AGENT, py_file)["summary"]


def test_errors(api, tmp_path):
    missing = str(tmp_path / "a" / ".." / "nothing.py")
    assert api.summarize_context(AGENT, missing) == {
        "status": "error", "message": "Could not retrieve context: " + str(tmp_path / "nothing.py")}
    api.store.retrieve_file_context = lambda agent, path: {"status": "cache_hit", "freshness": "fresh"}
    assert api.summarize_context(AGENT, "x.py") == {"status": "error", "message": "Context not found in store: x.py"}


@pytest.mark.parametrize("args, message", [
    ((1, "p"), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    (("a", "p", None), "Argument 'verbosity' has incorrect type (expected str, got NoneType)"),
])
def test_argument_errors(api, args, message):
    with pytest.raises(TypeError) as e:
        api.summarize_context(*args)
    assert str(e.value) == message


def test_documentation_text(pelvane):
    assert pelvane.Pelvane.summarize_context.__doc__ == (
        "Return a file's context at configurable verbosity levels.\n"
        "brief (~50 tokens), normal (code_flow), detailed (full chunks).")
