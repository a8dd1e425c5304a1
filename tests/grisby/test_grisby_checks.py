"""The four checks against a recording fake store: every printed line and every store call."""

import pytest

from grisby_util import (AGENT, HYBRID_QUERIES, KEYWORD_QUERIES, SAMPLES, FakeStore, banner, printed)


def test_store_check_creates_the_scratch_store_and_adds_the_samples(gb, monkeypatch, capsys):
    store = FakeStore(ids=["0123456789abcdef", "abc", "a1b2c3d4", "x" * 36, "12345678"])
    monkeypatch.setattr(gb, "LocalWendrel", store.as_class())
    assert gb.test_wendrel_with_vectors() is store
    assert store.calls[0] == ("LocalWendrel", (), [("root_path", "./.kelmora_test_data"), ("enable_vectors", True)])
    assert store.calls[1:] == [
        ("add_memory", (), [("agent_id", AGENT), ("content", c), ("lossless_restatement", r), ("keywords", k),
                            ("topic", t)])
        for c, r, k, t in SAMPLES]
    assert capsys.readouterr().out == printed(banner("Test 1: Memory Store with Vector Search") + [
        "✓ Memory store created",
        "  Root path: /scratch/store",
        "  Vectors enabled: True",
        "\n  Adding 5 test memories...",
        "  ✓ Added: 01234567... - personal information",
        "  ✓ Added: abc... - technical preferences",  # a short id is printed whole
        "  ✓ Added: a1b2c3d4... - personal preferences",
        "  ✓ Added: xxxxxxxx... - employment",
        "  ✓ Added: 12345678... - UI preferences",
    ])


def test_keyword_check_lines(gb, capsys):
    long = "L" * 50 + "cut off"
    store = FakeStore(keyword={
        KEYWORD_QUERIES[0]: [{"lossless_restatement": long, "score": 0.8}, {"score": 1},
                             {"lossless_restatement": "short", "score": 0.12345}],
        KEYWORD_QUERIES[1]: [],
        KEYWORD_QUERIES[2]: None,
        KEYWORD_QUERIES[3]: [{"lossless_restatement": "no score"}],
    })
    gb.test_keyword_search(store)
    assert store.calls == [("search_memory", (AGENT, q), [("top_k", 3)]) for q in KEYWORD_QUERIES]
    assert capsys.readouterr().out == printed(banner("Test 2: Keyword Search") + [
        "\n  Query: 'Python programming'",
        "    1. [0.800] " + "L" * 50 + "...",
        "    2. [1.000] ...",  # no restatement; an integer score
        "    3. [0.123] short...",
        "\n  Query: 'What is Elvary's favorite color?'",
        "    No results found",
        "\n  Query: 'dark mode preferences'",
        "    No results found",
        "\n  Query: 'Where does Elvary work?'",
        "    1. [0.000] no score...",
    ])


def test_keyword_check_failure_propagates(gb, capsys):
    store = FakeStore(keyword={KEYWORD_QUERIES[0]: [{"score": "high"}]})
    with pytest.raises(ValueError, match="Unknown format code 'f'"):
        gb.test_keyword_search(store)
    assert len(store.calls) == 1


def test_hybrid_check_lines_errors_and_fallback(gb, capsys):
    store = FakeStore(hybrid={
        HYBRID_QUERIES[0]: [
            {"lossless_restatement": "both", "hybrid_score": 0.5, "semantic_score": 0.25},
            {"lossless_restatement": "zero hybrid", "hybrid_score": 0, "semantic_score": 0.9, "score": 0.4},
            {"lossless_restatement": "no hybrid", "keyword_score": 0.7},
            {"lossless_restatement": "H" * 60, "hybrid_score": 1, "semantic_score": 1, "keyword_score": 1},
        ],
        HYBRID_QUERIES[1]: [],
        HYBRID_QUERIES[2]: RuntimeError("service down"),
        # The first hit is printed, the second fails on its score: the line stays.
        HYBRID_QUERIES[3]: [{"lossless_restatement": "ok", "score": 0.5}, {"score": "bad"}],
    })
    gb.test_hybrid_search(store)
    assert store.calls == [("hybrid_search_memory", (AGENT, q), [("top_k", 3)]) for q in HYBRID_QUERIES]
    hint = "    (Hybrid search may require numpy and a working embedding API)"
    assert capsys.readouterr().out == printed(banner("Test 3: Hybrid Search (Semantic + Keyword)") + [
        "\n  Query: 'user's programming language preference'",
        "    1. [H:0.500 S:0.250 K:0.000] both...",
        "    2. [score:0.400] zero hybrid... (keyword fallback)",
        "    3. [score:0.000] no hybrid... (keyword fallback)",
        "    4. [H:1.000 S:1.000 K:1.000] " + "H" * 50 + "...",
        "\n  Query: 'personal details about the user'",
        "    No results found",
        "\n  Query: 'what theme does the user like'",
        "    Error: service down",
        hint,
        "\n  Query: 'employment information'",
        "    1. [score:0.500] ok... (keyword fallback)",
        "    Error: Unknown format code 'f' for object of type 'str'",
        hint,
    ])


def test_hybrid_check_lets_an_interruption_through(gb, capsys):
    store = FakeStore(hybrid={HYBRID_QUERIES[0]: KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        gb.test_hybrid_search(store)
    assert len(store.calls) == 1
    assert "Error" not in capsys.readouterr().out


@pytest.mark.parametrize("stats,line", [
    ({"agent_id": "test-vector-agent", "vector_count": 5}, "  Vector stats: {'agent_id': 'test-vector-agent', 'vector_count': 5}"),
    (None, "  Vector stats: None"),
    (LookupError("no vectors"), "  Error getting stats: no vectors"),
])
def test_stats_check_lines(gb, capsys, stats, line):
    store = FakeStore(stats=stats)
    gb.test_vector_stats(store)
    assert store.calls == [("get_vector_stats", (AGENT,), [])]
    assert capsys.readouterr().out == printed(banner("Test 4: Vector Statistics") + [line])


def test_stats_check_reports_a_file_error_of_the_store_with_its_path(gb, capsys, tmp_path):
    # The vector store's lock file is a folder: its file error reaches the
    # check as the host's OSError, text and path included.
    from brivane_mcp.kelmora_coding import nimbrel

    lock = tmp_path / "agents" / AGENT / ".vectors.lock"
    lock.mkdir(parents=True)
    vectors = nimbrel.Nimbrel(str(tmp_path), None)

    class Store(FakeStore):
        def get_vector_stats(self, agent_id, /):
            return vectors.add_vector_raw(agent_id, "h", [1.0])

    gb.test_vector_stats(Store())
    assert capsys.readouterr().out == printed(banner("Test 4: Vector Statistics") + [
        f"  Error getting stats: [Errno 21] Lock file is a folder, not a regular file: '{lock}'"])


def test_every_line_is_one_call_of_the_hosts_print(gb, monkeypatch):
    calls = []
    monkeypatch.setattr("builtins.print", lambda *args, **kwargs: calls.append((args, kwargs)))
    gb.test_vector_stats(FakeStore(stats=7))
    assert calls == [((line,), {}) for line in banner("Test 4: Vector Statistics") + ["  Vector stats: 7"]]

