"""Memory self-check speed, in one run.

A full `main()` of the self-check (store with vectors, five memories, four
keyword and four hybrid searches, statistics, clean-up answered "y") against
the file-backed stand-in store and the loopback test embedding service (an
answer at once, vectors of dimension 8), in a fresh working folder and with a
fresh shared embedding client each run.  Every store call is timed, so the
share of the run spent in the store shows.  Against it: the same store calls
and the same printed lines from a plain Python loop.  Output is collected in
memory, not written to the terminal.

    tools/bench bench/bench_grisby.py [RUNS]
"""
import contextlib
import io
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "grisby"))

from embed_service import EmbedService  # noqa: E402
from grisby_util import AGENT, SAMPLES  # noqa: E402
from grisby_util import HYBRID_QUERIES as HYBRID  # noqa: E402
from grisby_util import KEYWORD_QUERIES as KEYWORD  # noqa: E402

saved_path = list(sys.path)
from brivane_mcp.kelmora import embedding, grisby  # noqa: E402
sys.path[:] = saved_path

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 15
SCRATCH = "./.kelmora_test_data"

spent = [0.0]  # seconds inside store calls in the current run


def timed(fn):
    def call(*args, **kwargs):
        t = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            spent[0] += time.perf_counter() - t
    return call


class TimedStore(grisby.LocalWendrel):
    """The stand-in store with every call the self-check makes timed."""

    __init__ = timed(grisby.LocalWendrel.__init__)
    add_memory = timed(grisby.LocalWendrel.add_memory)
    search_memory = timed(grisby.LocalWendrel.search_memory)
    hybrid_search_memory = timed(grisby.LocalWendrel.hybrid_search_memory)
    get_vector_stats = timed(grisby.LocalWendrel.get_vector_stats)


def banner(title):
    print("\n" + "=" * 60)
    print(title)
    print("=" * 60)


def python_loop():
    """The same store calls and lines from plain Python."""
    banner("  Kelmora Local - Vector Storage Engine Tests")
    banner("Test 1: Memory Store with Vector Search")
    store = TimedStore(root_path=SCRATCH, enable_vectors=True)
    print("✓ Memory store created")
    print(f"  Root path: {store.root_path}")
    print(f"  Vectors enabled: {store.enable_vectors}")
    print(f"\n  Adding {len(SAMPLES)} test memories...")
    for content, restatement, keywords, topic in SAMPLES:
        mid = store.add_memory(agent_id=AGENT, content=content, lossless_restatement=restatement,
                               keywords=list(keywords), topic=topic)
        print(f"  ✓ Added: {mid[:8]}... - {topic}")
    banner("Test 2: Keyword Search")
    for q in KEYWORD:
        print(f"\n  Query: '{q}'")
        results = store.search_memory(AGENT, q, top_k=3)
        if not results:
            print("    No results found")
        for i, r in enumerate(results or [], 1):
            print(f"    {i}. [{r.get('score', 0):.3f}] {r.get('lossless_restatement', '')[:50]}...")
    banner("Test 3: Hybrid Search (Semantic + Keyword)")
    for q in HYBRID:
        print(f"\n  Query: '{q}'")
        try:
            results = store.hybrid_search_memory(AGENT, q, top_k=3)
            if not results:
                print("    No results found")
            for i, r in enumerate(results or [], 1):
                text = r.get("lossless_restatement", "")[:50]
                h, s, k = r.get("hybrid_score", 0), r.get("semantic_score", 0), r.get("keyword_score", 0)
                if h:
                    print(f"    {i}. [H:{h:.3f} S:{s:.3f} K:{k:.3f}] {text}...")
                else:
                    print(f"    {i}. [score:{r.get('score', 0):.3f}] {text}... (keyword fallback)")
        except Exception as e:
            print(f"    Error: {e}")
    banner("Test 4: Vector Statistics")
    print(f"  Vector stats: {store.get_vector_stats(AGENT)}")
    banner("  All tests completed!")
    print("\n[Note: Test data is in .kelmora_test_data/]")
    if input("Clean up test data? (y/n): ").strip().lower() == "y":
        embedding.reset_embedding_client()  # as the self-check's clean-up does
        shutil.rmtree(SCRATCH)
        print("\n✓ Test data cleaned up")


def one_run(body):
    """(total seconds, seconds in store calls, output) of one run in a fresh folder."""
    embedding.reset_embedding_client()
    spent[0] = 0.0
    out = io.StringIO()
    with tempfile.TemporaryDirectory() as work:
        old = os.getcwd()
        os.chdir(work)
        sys.stdin = io.StringIO("y\n")
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                t = time.perf_counter()
                body()
                total = time.perf_counter() - t
            assert not os.path.exists(SCRATCH)
        finally:
            sys.stdin = sys.__stdin__
            os.chdir(old)
    return total, spent[0], out.getvalue()


def main():
    with EmbedService() as service:
        os.environ["REMOTE_EMBEDDING_URL"] = service.gradio_url
        grisby.LocalWendrel = TimedStore
        ours, loop = [], []
        for _ in range(RUNS):  # alternating, so both see the same disk and machine load
            ours.append(one_run(grisby.main))
            loop.append(one_run(python_loop))
        embedding.reset_embedding_client()
    assert "All tests completed!" in ours[0][2] and "Error" not in ours[0][2]
    # Both print the same lines but for the ids and for scores a run may rank differently.
    assert len(ours[0][2].splitlines()) == len(loop[0][2].splitlines())

    def med(runs, i):
        return statistics.median(r[i] for r in runs)

    o_total, o_store = med(ours, 0), med(ours, 1)
    p_total, p_store = med(loop, 0), med(loop, 1)
    o_own = statistics.median(r[0] - r[1] for r in ours)
    p_own = statistics.median(r[0] - r[1] for r in loop)
    print(f"self-check runs: {RUNS} each, medians")
    print(f"  grisby.main:  {o_total * 1e3:7.1f} ms, store calls {o_store * 1e3:7.1f} ms "
          f"({100 * o_store / o_total:.1f}%), the rest {o_own * 1e3:.2f} ms")
    print(f"  Python loop:  {p_total * 1e3:7.1f} ms, store calls {p_store * 1e3:7.1f} ms "
          f"({100 * p_store / p_total:.1f}%), the rest {p_own * 1e3:.2f} ms")
    print(f"  whole run: {p_total / o_total:.2f}x the Python loop's speed; "
          f"outside the store: {p_own / o_own:.2f}x")


if __name__ == "__main__":
    main()
