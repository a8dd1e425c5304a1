"""Session activity, the token-savings and usage reports, and the detailed cache statistics."""

import datetime
import hashlib
import json
import os
import random

import pytest

from drosk_util import chunk, host_json, read

SESSION_KEYS = ["session_id", "agent_id", "files_stored", "files_retrieved", "tokens_stored", "tokens_retrieved",
                "cache_hits", "cache_misses", "started_at", "ended_at"]


def sessions_file(store, agent="a"):
    return os.path.join(store._get_agent_path(agent), "coding_sessions.json")


def sessions(store, agent="a"):
    return store._load_agent_data(agent, "coding_sessions")


def with_sessions(store, *hits_misses, agent="a"):
    store._save_agent_data(agent, "coding_sessions",
                           [{"cache_hits": h, "cache_misses": m} for h, m in hits_misses])


# ---------------------------------------------------------------- session activity

def test_session_actions_accumulate(store):
    store.record_session_activity("agent/1", "s1", "store", "src/./a.py", 120)
    [rec] = sessions(store, "agent/1")
    assert list(rec) == SESSION_KEYS
    assert read(sessions_file(store, "agent/1")) == host_json([rec])
    assert (rec["session_id"], rec["agent_id"], rec["ended_at"]) == ("s1", "agent/1", "")
    datetime.datetime.fromisoformat(rec["started_at"])
    assert (rec["files_stored"], rec["tokens_stored"]) == (["src/a.py"], 120)

    store.record_session_activity("agent/1", "s1", "store", "src/a.py", 30)
    store.record_session_activity("agent/1", "s1", "retrieve", "src/a.py", 2.9)
    store.record_session_activity("agent/1", "s1", "retrieve", "src//a.py", True)
    store.record_session_activity("agent/1", "s1", "miss", "never/listed.py", 999)
    store.record_session_activity("agent/1", "s1", "STORE", "x.py", 5)
    [rec] = sessions(store, "agent/1")
    assert rec["files_stored"] == ["src/a.py"] and rec["files_retrieved"] == ["src/a.py"]
    assert (rec["tokens_stored"], rec["tokens_retrieved"]) == (150, 3)
    assert (rec["cache_hits"], rec["cache_misses"]) == (2, 1)
    assert read(sessions_file(store, "agent/1")) == host_json([rec])


def test_unknown_action_still_creates_the_session(store):
    store.record_session_activity("a", "s9", "peek", "x.py")
    [rec] = sessions(store)
    assert [rec[k] for k in SESSION_KEYS[2:8]] == [[], [], 0, 0, 0, 0]


def test_only_the_latest_hundred_sessions_are_kept(store):
    for i in range(101):
        store.record_session_activity("a", f"s{i}", "miss", "x.py")
    ids = [r["session_id"] for r in sessions(store)]
    assert len(ids) == 100 and ids[0] == "s1" and ids[-1] == "s100"


def test_concurrent_actions_on_one_agent_all_count(store):
    import threading

    def work():
        for _ in range(20):
            store.record_session_activity("a", "s", "retrieve", "x.py", 1)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    [rec] = sessions(store)
    assert (rec["cache_hits"], rec["tokens_retrieved"]) == (80, 80)


@pytest.mark.parametrize("stored, error", [
    ([{"session_id": "s", "cache_misses": "1"}], TypeError),   # a counter that is not a number
    (["not a map"], AttributeError),
    ({"session_id": "s"}, TypeError),                            # the file holds a map, not a list
])
def test_damaged_sessions_fail_and_write_nothing(store, stored, error):
    path = sessions_file(store)
    store._ensure_agent("a")
    with open(path, "w") as f:
        json.dump(stored, f)
    before = read(path)
    with pytest.raises(error):
        store.record_session_activity("a", "s", "miss", "x.py")
    assert read(path) == before


# ---------------------------------------------------------------- token savings

def test_token_report_of_a_new_agent(store):
    report = store.get_token_savings_report("fresh")
    assert report == {"total_tokens_stored": 0, "total_tokens_retrieved_from_cache": 0,
                      "estimated_token_savings": 0, "total_cache_hits": 0, "total_cache_misses": 0,
                      "hit_rate": 0, "current_cache_token_value": 0, "files_in_cache": 0, "sessions_tracked": 0}
    assert type(report["hit_rate"]) is int
    assert sorted(os.listdir(store._get_agent_path("fresh"))) == [
        "coding_sessions.json", "file_contexts.json", "settings.json"]


def test_token_report_sums(store):
    store.store_file_chunks("a", "x.py", [chunk("f", tokens=5), chunk("g", tokens=7)])
    store.store_file_chunks("a", "y.py", [chunk("h", tokens=0.5)])
    store.record_session_activity("a", "s1", "store", "x.py", 12)
    store.record_session_activity("a", "s1", "retrieve", "x.py", 40)
    store.record_session_activity("a", "s2", "retrieve", "y.py", 2)
    store.record_session_activity("a", "s2", "miss", "z.py")
    report = store.get_token_savings_report("a")
    assert list(report) == ["total_tokens_stored", "total_tokens_retrieved_from_cache", "estimated_token_savings",
                            "total_cache_hits", "total_cache_misses", "hit_rate", "current_cache_token_value",
                            "files_in_cache", "sessions_tracked"]
    assert report["total_tokens_stored"] == 12
    assert report["total_tokens_retrieved_from_cache"] == report["estimated_token_savings"] == 42
    assert (report["total_cache_hits"], report["total_cache_misses"], report["hit_rate"]) == (2, 1, 66.67)
    assert report["current_cache_token_value"] == 12.5
    assert (report["files_in_cache"], report["sessions_tracked"]) == (2, 2)


# The host's round on the exact binary value: 1/800*100 is 0.125 exactly and
# goes to the even 0.12; 3/800*100 is 0.375 and goes to 0.38.
@pytest.mark.parametrize("hits, misses, rate", [
    ((1,), (2,), 33.33), ((1,), (0,), 100.0), ((0,), (1,), 0.0), ((2,), (1,), 66.67),
    ((1,), (799,), 0.12), ((3,), (797,), 0.38), ((1, 0.5), (0.5, 2), 37.5), ((True,), (False,), 100.0),
])
def test_hit_rates_round_like_the_host(store, hits, misses, rate):
    with_sessions(store, *zip(hits, misses))
    got_tokens = store.get_token_savings_report("a")["hit_rate"]
    got_stats = store.get_detailed_cache_stats("a")["overview"]["cache_hit_rate"]
    assert got_tokens == got_stats == rate and type(got_tokens) is float


# ---------------------------------------------------------------- detailed statistics

@pytest.fixture
def cached(store, tmp_path):
    """Five indexed files, then changed on disk into each freshness state."""
    base = tmp_path / "src"
    base.mkdir()
    names = ["fresh.py", "crlf.py", "edited.py", "gone.py", "folder"]
    for n in names[:4]:
        (base / n).write_bytes(b"a = 1\nb = 2\n")
    (base / "folder").mkdir()
    tokens = {"fresh.py": 5, "crlf.py": 9, "edited.py": 5, "gone.py": 1, "folder": 9}
    for n in names:
        store.store_file_chunks("a", str(base / n), [chunk(n, tokens=tokens[n])], language="python")
    (base / "crlf.py").write_bytes(b"a = 1\r\nb = 2\r\n")
    (base / "edited.py").write_bytes(b"a = 1\nb = 3\n")
    (base / "gone.py").unlink()
    return base


def test_detailed_stats_judge_each_file(store, cached):
    stats = store.get_detailed_cache_stats("a")
    assert list(stats) == ["overview", "freshness", "per_file", "recommendations"]
    assert stats["freshness"] == {"fresh": 2, "stale": 1, "missing": 1, "unknown": 1}
    rows = stats["per_file"]
    # Largest tokens first; equal tokens keep the order of the records.
    assert [(r["file"], r["tokens"], r["freshness"]) for r in rows] == [
        ("crlf.py", 9, "fresh"), ("folder", 9, "unknown"), ("fresh.py", 5, "fresh"),
        ("edited.py", 5, "stale"), ("gone.py", 1, "missing")]
    rec = store._load_agent_data("a", "file_contexts")[0]
    assert rows[2] == {"file": "fresh.py", "file_path": rec["file_path"], "chunks": 1, "tokens": 5,
                       "language": "python", "freshness": "fresh", "last_accessed": rec["last_accessed_at"],
                       "access_count": 1}
    assert stats["overview"] == {"total_files": 5, "total_chunks": 5, "total_tokens_cached": 29,
                                 "cache_hit_rate": 0, "sessions_tracked": 0}
    assert stats["recommendations"] == [
        "1 file(s) are stale \u2014 consider running delta_update",
        "1 file(s) missing from disk \u2014 consider remove_index",
        "No cache hits recorded yet \u2014 use summarize_context instead of view_file"]


def test_detailed_stats_write_nothing(store, cached):
    path = os.path.join(store._get_agent_path("a"), "file_contexts.json")
    before = read(path)
    store.get_detailed_cache_stats("a")
    assert read(path) == before


def test_detailed_stats_of_odd_records(store, tmp_path):
    existing = tmp_path / "e.py"
    existing.write_text("x\n")
    store._save_agent_data("a", "file_contexts", [
        {"file_path": ""},                                   # no path: unknown
        {"token_estimate": 2},                               # no keys at all
        {"file_path": str(existing), "chunks": [{}, {}]},    # no content_hash: stale
        {"file_path": "nowhere/x.py", "chunks": None},
    ])
    with_sessions(store, (1, 0))
    stats = store.get_detailed_cache_stats("a")
    assert [(r["file"], r["file_path"], r["chunks"], r["language"], r["freshness"]) for r in stats["per_file"]] == [
        ("unknown", "", 0, "unknown", "unknown"), ("unknown", "", 0, "unknown", "unknown"),
        ("e.py", str(existing), 2, "unknown", "stale"), ("x.py", "nowhere/x.py", 0, "unknown", "missing")]
    assert stats["per_file"][0]["tokens"] == 2 and stats["per_file"][1]["last_accessed"] == ""
    assert stats["overview"]["total_chunks"] == 2
    assert stats["recommendations"] == [
        "1 file(s) are stale \u2014 consider running delta_update",
        "1 file(s) missing from disk \u2014 consider remove_index"]


def test_detailed_stats_of_an_empty_agent(store):
    assert store.get_detailed_cache_stats("a") == {
        "overview": {"total_files": 0, "total_chunks": 0, "total_tokens_cached": 0, "cache_hit_rate": 0,
                     "sessions_tracked": 0},
        "freshness": {"fresh": 0, "stale": 0, "missing": 0, "unknown": 0},
        "per_file": [], "recommendations": []}


def test_detailed_stats_hash_many_files_like_hashlib(store, tmp_path):
    """Enough files for every hashing thread, with line ends and broken UTF-8
    around the read-block edges; each verdict checked against hashlib."""
    rnd = random.Random(5)
    pieces = [b"\r", b"\n", b"\r\n", b"\xe2\x82\xac", b"\xe2\x82", b"\xff", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80"]
    paths = []
    for i in range(64):
        size = rnd.choice([rnd.randint(0, 50), 65536 + rnd.randint(-8, 8)])
        data = bytearray()
        while len(data) < size:
            data += rnd.choice(pieces) if rnd.random() < 0.4 else b"x" * rnd.randint(1, 9)
        p = tmp_path / f"m{i}.py"
        p.write_bytes(bytes(data))
        paths.append(str(p))
    store._save_agent_data("a", "file_contexts", [
        {"file_path": p, "token_estimate": i,
         "content_hash": hashlib.sha256(open(p, encoding="utf-8", errors="replace").read().encode()).hexdigest()
         if i % 2 == 0 else "0" * 64}
        for i, p in enumerate(paths)])
    rows = store.get_detailed_cache_stats("a")["per_file"]
    assert [r["file_path"] for r in rows] == paths[::-1]
    assert [r["freshness"] for r in rows] == ["fresh" if r["tokens"] % 2 == 0 else "stale" for r in rows]


def test_tokens_that_do_not_compare_fail_the_report(store):
    store._save_agent_data("a", "file_contexts", [{"token_estimate": 1}, {"token_estimate": "many"}])
    with pytest.raises(TypeError):
        store.get_detailed_cache_stats("a")


# ---------------------------------------------------------------- usage report

def test_usage_report_of_a_new_agent(store):
    report = store.get_usage_report("a")
    assert report == {
        "sessions": {"total": 0, "total_tokens_stored": 0, "total_tokens_retrieved": 0, "total_cache_hits": 0,
                     "total_cache_misses": 0},
        "most_accessed_files": [],
        "indexing_activity": {"total_files_indexed": 0, "total_chunks": 0, "avg_chunks_per_file": 0,
                              "language_distribution": {}},
        "total_tokens_cached": 0}
    assert type(report["indexing_activity"]["avg_chunks_per_file"]) is int


def test_usage_report_ranks_and_counts(store):
    counts = [3, 7, 1, 7, 0, 9, 2, 7, 4, 5, 6, 8]
    langs = ["python", "text", None, "python"] * 3
    recs = []
    for i, (n, lang) in enumerate(zip(counts, langs)):
        rec = {"file_path": f"src/pkg/m{i}.py", "chunks": [{}] * (i % 3), "access_count": n, "token_estimate": i}
        if lang:
            rec["language"] = lang
        recs.append(rec)
    store._save_agent_data("a", "file_contexts", recs)
    store._save_agent_data("a", "coding_sessions", [
        {"tokens_stored": 4, "tokens_retrieved": 1.5, "cache_hits": 2, "cache_misses": 1}, {"cache_hits": 1}])
    report = store.get_usage_report("a")
    top = report["most_accessed_files"]
    assert [t["access_count"] for t in top] == [9, 8, 7, 7, 7, 6, 5, 4, 3, 2]
    assert [t["file"] for t in top[2:5]] == ["m1.py", "m3.py", "m7.py"]
    assert top[0] == {"file": "m5.py", "file_path": "src/pkg/m5.py", "access_count": 9, "tokens": 5,
                      "language": "text"}
    assert top[-1]["language"] == "unknown"
    assert report["indexing_activity"] == {"total_files_indexed": 12, "total_chunks": 12, "avg_chunks_per_file": 1.0,
                                           "language_distribution": {"python": 6, "text": 3, "unknown": 3}}
    assert report["sessions"] == {"total": 2, "total_tokens_stored": 4, "total_tokens_retrieved": 1.5,
                                  "total_cache_hits": 3, "total_cache_misses": 1}
    assert report["total_tokens_cached"] == sum(range(12))


@pytest.mark.parametrize("chunks", [None, 5])
def test_usage_report_fails_on_chunks_without_a_length(store, chunks):
    store._save_agent_data("a", "file_contexts", [{"chunks": [{}]}, {"chunks": chunks}])
    with pytest.raises(TypeError, match="has no len"):
        store.get_usage_report("a")


# round(x, 1) on the exact quotient, ties to even: 0.25 -> 0.2, 0.75 -> 0.8.
@pytest.mark.parametrize("chunks, files, avg", [
    (5, 4, 1.2), (7, 4, 1.8), (3, 20, 0.1), (1, 4, 0.2), (3, 4, 0.8), (0, 3, 0.0), (2, 3, 0.7),
])
def test_average_chunks_per_file(store, chunks, files, avg):
    recs = [{"chunks": [{}] * chunks if i == 0 else []} for i in range(files)]
    store._save_agent_data("a", "file_contexts", recs)
    got = store.get_usage_report("a")["indexing_activity"]["avg_chunks_per_file"]
    assert got == avg and type(got) is float


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("call, name, got", [
    (lambda s: s.record_session_activity("a", "s", "store", "x.py", "3"), "tokens", "str"),
    (lambda s: s.record_session_activity("a", "s", None, "x.py"), "action", "NoneType"),
    (lambda s: s.get_token_savings_report(1), "agent_id", "int"),
    (lambda s: s.get_detailed_cache_stats(b"a"), "agent_id", "bytes"),
    (lambda s: s.get_usage_report(None), "agent_id", "NoneType"),
])
def test_argument_types(store, call, name, got):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected \w+, got {got}\)"):
        call(store)
    assert os.listdir(store.agents_path) == []


FRESHNESS_IN_CHILD = r"""
import json, os, sys
from brivane_mcp.kelmora_coding import drosk
folder = sys.argv[1]
s = drosk.CodingContextStore(os.path.join(folder, "root"))
for i in range(60):
    path = os.path.join(folder, f"f{i}.py")
    with open(path, "w") as f:
        f.write(f"x = {i}\n")
    s.store_file_chunks("a", path, [{"name": "x", "content": "x"}])
for i in range(60):
    path = os.path.join(folder, f"f{i}.py")
    if i % 5 == 0:
        os.unlink(path)
    elif i % 3 == 0:
        with open(path, "w") as f:
            f.write("changed\n")
print(json.dumps([[r["file"], r["freshness"]] for r in s.get_detailed_cache_stats("a")["per_file"]]))
"""


@pytest.mark.parametrize("fail_at", [None, "1", "3"])
def test_files_are_hashed_with_no_thread_to_spare(tmp_path, fail_at):
    # The freshness check hashes the files on native threads; those that
    # cannot start leave their files to the calling thread.
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("BRIVANE_TEST_THREAD_FAIL_AT", None)
    if fail_at:
        env["BRIVANE_TEST_THREAD_FAIL_AT"] = fail_at
    r = subprocess.run([sys.executable, "-c", FRESHNESS_IN_CHILD, str(tmp_path)], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    want = [[f"f{i}.py", "missing" if i % 5 == 0 else "stale" if i % 3 == 0 else "fresh"] for i in range(60)]
    assert json.loads(r.stdout) == want
