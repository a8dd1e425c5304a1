"""Semantic and hybrid search of the memory vector store over many memories.

For 10,000 and 100,000 memories with stored vectors of dimension 768 (float32,
the array form), on one core (BLAS and OpenMP pinned to one thread):

- the first search of a new store (the agent's file parsed and cached) and
  repeated searches (queries answered from the embedding client's cache, the
  vectors from the store's cached rows), semantic and hybrid, top_k 5; every
  search gets a fresh list of memory maps with new id objects, as a caller
  that reads its memories for each request hands them in (the lists are made
  beforehand and not counted);
- a Python loop calling the client's cosine_similarity for every memory, then
  sorting (what a caller would write without the store);
- numpy: one float32 matrix-vector product over the stacked rows plus
  argpartition (the matrix built beforehand, not counted);
- faiss IndexFlatIP over the same rows (one thread), when python3-faiss is
  importable, and a single-core read of the rows' bytes (numpy's max over
  the matrix), timed in rounds alternating with the semantic searches: each
  side's median over the rounds is the figure, printed with its range and
  fastest round, and every ratio is a ratio of medians;
- a check that a stored vector changed in place is scored as it is now.

    tools/dev yarbow yarbow,embedding
    tools/env bash -c 'PYTHONPATH=build/dev-yarbow/pkg python3 bench/bench_yarbow_search.py [N ...]'
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import contextlib  # noqa: E402
import gc  # noqa: E402
import io  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from bench_util import run_sizes  # noqa: E402

from brivane_mcp.kelmora import embedding, yarbow  # noqa: E402

try:
    import faiss
except ImportError:  # pragma: no cover - optional peer
    faiss = None

DIM = 768
QUERIES = [f"what did the user say about topic {i}" for i in range(8)]
ROUNDS = 7  # alternating rounds of each side (at least 5)


class RowClient:
    """Hands out the prepared rows by text (builds the file only)."""

    dimension = DIM

    def __init__(self, matrix):
        self.m = matrix

    def embed(self, text):
        return self.m[int(text.split()[-1])]


def timed(fn, runs):
    t0 = time.perf_counter()
    for i in range(runs):
        fn(i)
    return (time.perf_counter() - t0) / runs


def median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2


def spread(xs, unit=1e3):
    """The median and range of per-query seconds, in ms (the range's low end is the fastest round)."""
    return f"median {median(xs) * unit:7.2f} ms (range {min(xs) * unit:.2f}-{max(xs) * unit:.2f})"


def bench(n, svc, tmp):
    rng = np.random.default_rng(n)
    m = rng.standard_normal((n, DIM), dtype=np.float32)
    m /= np.linalg.norm(m, axis=1, keepdims=True)
    memories = [{"id": f"mem_{i:06d}", "content": f"memory text about topic {i % 97} number {i}",
                 "keywords": [f"topic{i % 13}"], "importance": 0.5} for i in range(n)]
    root = os.path.join(tmp, f"n{n}")
    builder = yarbow.LocalYarbow(root, embedding_client=RowClient(m))
    with contextlib.redirect_stderr(io.StringIO()):
        entries = [{"id": e["id"], "content": f"row {i}"} for i, e in enumerate(memories)]
        assert builder.add_vectors_batch("agent", entries) == n
    del builder, entries
    gc.collect()
    size = os.path.getsize(os.path.join(root, "agents", "agent", "vectors.json"))

    client = embedding.RemoteEmbeddingClient(api_url=svc.rest_url)
    for q in QUERIES:
        client.embed(q)  # the queries come from the client's cache from here on
    store = yarbow.LocalYarbow(root, embedding_client=client)
    t0 = time.perf_counter()
    first = store.semantic_search("agent", QUERIES[0], memories)
    t_first = time.perf_counter() - t0
    runs = 40 if n <= 10_000 else 8
    text = json.dumps(memories)
    qv = client.embed(QUERIES[0])
    q32 = np.asarray(qv, dtype=np.float32)
    index = None
    if faiss is not None:
        faiss.omp_set_num_threads(1)
        index = faiss.IndexFlatIP(DIM)
        index.add(m)
    # Semantic search, faiss's flat index and a plain read of the rows'
    # bytes in alternating rounds (a busy moment of the host then weighs on
    # no side alone); every round hands in new lists.  The figures are the
    # medians over the rounds.
    sem, fa, bw = [], [], []
    for _ in range(ROUNDS):
        fresh = [json.loads(text) for _ in range(runs)]
        sem.append(timed(lambda i: store.semantic_search("agent", QUERIES[i % 8], fresh[i]), runs))
        del fresh
        if index is not None:
            fa.append(timed(lambda _: index.search(q32[None, :], 5), runs))
        bw.append(timed(lambda _: m.max(), max(3, runs // 4)))
    t_sem = median(sem)
    fresh = [json.loads(text) for _ in range(runs)]
    t_hyb = timed(lambda i: store.hybrid_search("agent", QUERIES[i % 8], fresh[i]), max(2, runs // 4))
    del fresh

    # What a caller would write: the client's cosine for every memory.
    vecs = [embedding.create_vector(row.tolist()) for row in m]

    def loop(_):
        hits = [(client.cosine_similarity(qv, v), i) for i, v in enumerate(vecs)]
        hits.sort(key=lambda h: h[0], reverse=True)
        return hits[:5]

    t_loop = timed(loop, 1)
    want = [memories[i]["id"] for _, i in loop(0)]
    assert [h["id"] for h in first] == want

    def matvec(_):
        s = m @ q32
        top = np.argpartition(-s, 5)[:5]
        return top[np.argsort(-s[top])]

    t_np = timed(matvec, runs)

    # The timed searches read every row as its vector holds it now: a stored
    # vector changed in place is what the next search scores.
    last = memories[-1]["id"]
    held = store.get_vector("agent", last)
    saved = held.copy()
    held[:] = q32
    top = store.semantic_search("agent", QUERIES[0], memories, top_k=1)
    assert top[0]["id"] == last and abs(top[0]["semantic_score"] - 1.0) < 1e-5, top
    held[:] = saved
    line = (f"N={n:7d} file {size / 1e6:7.1f} MB | first search {t_first * 1e3:9.1f} ms | "
            f"semantic {1 / t_sem:8.1f} q/s | hybrid {1 / t_hyb:7.1f} q/s")
    print(line)
    print(f"    vs Python loop of cosine_similarity {1 / t_loop:8.2f} q/s: semantic {t_loop / t_sem:7.1f}x")
    print(f"    vs numpy matrix-vector product      {1 / t_np:8.1f} q/s: semantic {t_np / t_sem:7.2f}x")
    scanned = n * DIM * 4
    t_bw = median(bw)
    print(f"    {ROUNDS} alternating rounds, per query: semantic {spread(sem)}")
    if index is not None:
        t_fa = median(fa)
        print(f"    faiss IndexFlatIP, one thread:   {spread(fa)}: "
              f"semantic takes {t_sem / t_fa:.2f}x faiss's time (medians)")
    else:
        print("    faiss: python3-faiss is not importable here; skipped")
    print(f"    single-core read of the rows:    {spread(bw)}: "
          f"semantic takes {t_sem / t_bw:.2f}x the read's time (medians)")
    print(f"    scan {scanned / t_sem / 1e9:6.2f} GB/s of rows per semantic search; "
          f"single-core read {scanned / t_bw / 1e9:6.2f} GB/s")
    del store, vecs, m, memories, index
    gc.collect()


def main():
    run_sizes(bench, [10_000, 100_000], "bench_yarbow_search_", DIM)


if __name__ == "__main__":
    main()
