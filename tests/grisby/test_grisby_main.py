"""`main`: the run with a fake store (failures, interruptions, end of input) and
with the real memory store and the loopback embedding service."""

import io
import os

import pytest

from grisby_util import RULE, FakeStore, banner, printed

PROMPT = "Clean up test data? (y/n): "
NOTE = "\n[Note: Test data is in .kelmora_test_data/]"
TITLE = banner("  Kelmora Local - Vector Storage Engine Tests")


@pytest.fixture
def cleanups(gb, monkeypatch):
    """Record the clean-up calls instead of removing anything."""
    calls = []
    monkeypatch.setattr(gb, "cleanup_test_data", lambda: calls.append(True))
    return calls


def test_failing_store_check_skips_the_rest_and_still_prompts(gb, monkeypatch, capsys, answer, cleanups):
    def broken(**kwargs):
        raise RuntimeError("no store here")

    monkeypatch.setattr(gb, "LocalWendrel", broken)
    ran = []
    for name in ("test_keyword_search", "test_hybrid_search", "test_vector_stats"):
        monkeypatch.setattr(gb, name, lambda store, name=name: ran.append(name))
    prompts = answer("n")
    gb.main()
    out, err = capsys.readouterr()
    assert out == printed(TITLE + banner("Test 1: Memory Store with Vector Search") +
                          ["\n✗ Test failed with error: no store here", NOTE])
    assert "Traceback" in err and err.rstrip().endswith("RuntimeError: no store here")
    assert "in broken" in err  # the traceback reaches into the failing call
    assert ran == [] and prompts == [PROMPT] and cleanups == []


def test_store_without_hybrid_search_reports_each_query_and_completes(gb, monkeypatch, capsys, answer, cleanups):
    class NoHybrid(FakeStore):
        hybrid_search_memory = None  # calling it fails with TypeError

    store = NoHybrid(stats={"vector_count": 0})
    monkeypatch.setattr(gb, "LocalWendrel", store.as_class())
    answer("y")
    gb.main()
    out = capsys.readouterr().out
    assert out.count("    Error: 'NoneType' object is not callable\n"
                     "    (Hybrid search may require numpy and a working embedding API)\n") == 4
    assert out.endswith(printed(["  Vector stats: {'vector_count': 0}"] + banner("  All tests completed!") + [NOTE]))
    assert cleanups == [True]


@pytest.mark.parametrize("reply,cleans", [("y", True), ("Y", True), ("  y \t", True), ("yes", False),
                                          ("n", False), ("", False)])
def test_only_y_cleans_up(gb, monkeypatch, capsys, answer, cleanups, reply, cleans):
    monkeypatch.setattr(gb, "LocalWendrel", FakeStore(stats={}).as_class())
    answer(reply)
    gb.main()
    assert cleanups == ([True] if cleans else [])


def test_end_of_input_ends_the_run_without_cleaning(gb, monkeypatch, capsys, cleanups):
    monkeypatch.setattr(gb, "LocalWendrel", FakeStore().as_class())
    monkeypatch.setattr("sys.stdin", io.StringIO(""))
    with pytest.raises(EOFError):
        gb.main()
    assert capsys.readouterr().out.endswith(printed([NOTE]) + PROMPT)
    assert cleanups == []


# An interruption in a check still reaches the prompt; the answer decides the
# clean-up, and an error of the prompt itself carries the interruption as its context.
@pytest.mark.parametrize("step,reply,raised,cleaned", [
    ("test_keyword_search", "y", KeyboardInterrupt, [True]),
    ("test_hybrid_search", "n", KeyboardInterrupt, []),
    ("test_hybrid_search", EOFError(), EOFError, []),
    ("test_vector_stats", EOFError(), EOFError, []),
])
def test_interruption_still_prompts(gb, monkeypatch, capsys, answer, cleanups, step, reply, raised, cleaned):
    monkeypatch.setattr(gb, "LocalWendrel", FakeStore(stats={}).as_class())

    def interrupted(store):
        raise KeyboardInterrupt("stop")

    monkeypatch.setattr(gb, step, interrupted)
    prompts = answer(reply)
    with pytest.raises(raised) as info:
        gb.main()
    out = capsys.readouterr().out
    assert out.endswith(printed([NOTE]))
    assert "Test failed" not in out and "All tests completed" not in out
    if step == "test_keyword_search":
        assert out.endswith("... - UI preferences\n" + printed([NOTE]))  # the store check ran before it
    if raised is EOFError:
        assert isinstance(info.value.__context__, KeyboardInterrupt)
    assert prompts == [PROMPT] and cleanups == cleaned


@pytest.mark.parametrize("reply,removed", [("y", True), (" Y ", True), ("yes", False), ("", False)])
def test_main_with_the_real_store_and_service(gb, vector_env, scratch, capsys, answer, reply, removed):
    answer(reply)
    gb.main()
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert f"  Root path: {scratch}" in lines
    assert "  Vectors enabled: True" in lines
    assert sum(line.startswith("  ✓ Added: ") for line in lines) == 5
    # The samples hold every query word of "dark mode preferences".
    assert "    1. [" in out and "Error" not in out and "Test failed" not in out
    assert any(line.startswith("    1. [H:") for line in lines)
    assert "  Vector stats: {'agent_id': 'test-vector-agent', 'vector_count': 5," in out
    assert out.endswith(printed(banner("  All tests completed!") + [NOTE]) +
                        ("\n✓ Test data cleaned up\n" if removed else ""))
    assert scratch.exists() is not removed
    if not removed:
        assert (scratch / "agents").is_dir()
    assert len(vector_env.requests) > 0
    # The embedding client is dropped and re-made by the fixture; the removed
    # folder is not made again by its save.
    import brivane_mcp.kelmora.embedding as embedding

    embedding.reset_embedding_client()
    assert scratch.exists() is not removed


@pytest.mark.parametrize("kind", ["missing", "folder", "link", "dangling link"])
def test_cleanup(gb, scratch, tmp_path, capsys, kind):
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "keep.txt").write_text("data")
    if kind == "folder":
        (scratch / "agents").mkdir(parents=True)
        (scratch / "agents" / "a.json").write_text("{}")
    elif kind == "link":
        scratch.symlink_to(target)
    elif kind == "dangling link":
        scratch.symlink_to(tmp_path / "gone")
    gb.cleanup_test_data()
    out, err = capsys.readouterr()
    assert out == ("\n✓ Test data cleaned up\n" if kind == "folder" else "")
    assert (target / "keep.txt").read_text() == "data"
    if kind == "link":
        # Never removed through the link; said on standard error.
        assert scratch.is_symlink()
        assert err == "Not removing ./.kelmora_test_data: it is a symbolic link\n"
    else:
        assert err == ""
        assert os.path.lexists(scratch) is (kind == "dangling link")


def test_cleanup_removal_error_propagates(gb, scratch, capsys):
    scratch.write_text("a file in the folder's place")
    with pytest.raises(NotADirectoryError):
        gb.cleanup_test_data()
    assert capsys.readouterr().out == ""
