"""Benchmark: code search over 10,000 and 50,000 indexed chunks (vectors of dimension 768).

The chunks are the chunked standard library (with the keywords and summary the
indexing step gives them), stored as one agent's file contexts in a real
coding context store.  The vector map (hash -> 768 numbers) is held in memory
by a small stand-in for the vector store, so the run measures the search and
not the parsing of a vector file of several hundred megabytes; the query is
embedded by a stand-in client (no network).

For each size it prints queries per second of the native search, of the
plain-Python transcription of the same scoring (tests/quembly/quembly_reference.py),
their ratio, and where the native search spends its time: reading the file
contexts from the store, reading the chunks' texts, copying the vectors, and
scoring (text matching and cosines, with the GIL released).  The results of
both are compared for every query timed in Python.

    tools/dev quembly quembly,nimbrel,drosk,scarvel,fennock,embedding && \
    tools/env bash -c 'PYTHONPATH=build/dev-quembly/pkg python3 bench/bench_quembly.py'
"""

import argparse
import json
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "quembly"))
try:  # the retriever loads the vector store's module; a stand-in where it is not built
    import brivane_mcp.kelmora_coding.nimbrel  # noqa: F401
except ImportError:
    import types

    _m = types.ModuleType("brivane_mcp.kelmora_coding.nimbrel")
    _m.Nimbrel = type("Nimbrel", (), {})
    sys.modules[_m.__name__] = _m

from brivane_mcp.kelmora_coding import drosk, quembly, scarvel  # noqa: E402
from quembly_reference import Reference  # noqa: E402

DIM = 768
AGENT = "bench"
QUERIES = [
    "how is the cache invalidated when a file changes",
    "UserService.get_user",
    "line 120 in parser.py",
    "list all handlers related to http requests",
    "rate limit middleware for the api/v1 routes",
    "where is json decoding done",
    "which functions use the thread pool",
    "getAttribute lookup",
]


def stdlib_chunks(limit):
    base = os.path.dirname(os.__file__)
    chunker = scarvel.Scarvel.get_chunker("python")
    files = []
    total = 0
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(filenames):
            if not name.endswith(".py"):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            chunks = []
            for c in chunker.chunk_file(text, path):
                d = c.to_dict()
                d["summary"] = d.get("summary") or "Code unit: " + (d.get("name") or "")
                d["keywords"] = sorted(quembly.Quembly._decompose_compound(d.get("name") or "x"))[:6]
                chunks.append(d)
            files.append((path, chunks))
            total += len(chunks)
            if total >= limit:
                return files
    # Not enough source here: further copies under other paths, with their own hashes.
    originals, copy = list(files), 1
    while total < limit:
        copy += 1
        for path, chunks in originals:
            dup = [dict(c, hash_id=f"{c['hash_id']}-{copy}") for c in chunks]
            files.append((f"/copy{copy}{path}", dup))
            total += len(dup)
            if total >= limit:
                break
    return files


def take(files, n):
    out, left = [], n
    for path, chunks in files:
        if left <= 0:
            break
        out.append((path, chunks[:left]))
        left -= len(out[-1][1])
    return out


class Vectors:
    """The vector store's read, with a map built in memory."""

    def __init__(self, vectors, client):
        self.vectors = vectors
        self.embedding_client = client

    def _load_vectors(self, agent_id):
        return self.vectors


class Client:
    def __init__(self, vector):
        self.vector = vector

    def embed(self, text):
        return list(self.vector)


def build(root, files, rng, pool):
    store = drosk.CodingContextStore(root)
    store._load_agent_data(AGENT, "file_contexts")  # makes the agent's folder
    records, vectors = [], {}
    for path, chunks in files:
        records.append({"file_path": os.path.normpath(path), "file_name": os.path.basename(path),
                        "chunks": chunks, "language": "python"})
        for c in chunks:
            vectors.setdefault(c["hash_id"], rng.choices(pool, k=DIM))
    path = os.path.join(root, "agents", AGENT, "file_contexts.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(records, f, indent=2)
    return store, vectors, os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,50000")
    ap.add_argument("--rounds", type=int, default=3, help="native runs of each query")
    ap.add_argument("--python-queries", type=int, default=3, help="queries timed in Python per size")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rng = random.Random(1)
    pool = [float(x) for x in (rng.uniform(-1, 1) for _ in range(4096))]
    t = time.perf_counter()
    files = stdlib_chunks(max(sizes))
    print(f"chunked the standard library (copies added where short): {sum(len(c) for _, c in files)} chunks"
          f" in {time.perf_counter() - t:.1f} s")
    client = Client(rng.choices(pool, k=DIM))
    for n in sizes:
        with tempfile.TemporaryDirectory() as tmp:
            part = take(files, n)
            store, vectors, size = build(os.path.join(tmp, "root"), part, rng, pool)
            count = sum(len(c) for _, c in part)
            vec = Vectors(vectors, client)
            native = quembly.Quembly(store, vec)
            ref = Reference(store, vec, concept_map=quembly.Quembly.CONCEPT_MAP,
                            synonym_map=quembly.Quembly.SYNONYM_MAP)
            native.search(AGENT, QUERIES[0])  # warm up
            split = dict.fromkeys(("load_contexts", "load_vectors", "read_chunks", "copy_vectors", "score", "hits", "total"), 0.0)
            runs = 0
            t = time.perf_counter()
            for _ in range(args.rounds):
                for q in QUERIES:
                    native.search(AGENT, q, top_k=10)
                    tm = quembly._last_search_timings()
                    for k in split:
                        split[k] += tm[k]
                    runs += 1
            native_s = (time.perf_counter() - t) / runs
            py_s = 0.0
            for q in QUERIES[: args.python_queries]:
                t = time.perf_counter()
                expected = ref.search(AGENT, q, top_k=10)
                py_s += time.perf_counter() - t
                assert native.search(AGENT, q, top_k=10) == expected, q
            py_s /= args.python_queries
            print(f"\n{count} chunks ({len(part)} files, file contexts {size / 1e6:.0f} MB, vectors {len(vectors)} x {DIM})")
            print(f"  native search     {1 / native_s:8.2f} queries/s   ({native_s * 1e3:.1f} ms per query)")
            print(f"  Python search     {1 / py_s:8.3f} queries/s   ({py_s * 1e3:.0f} ms per query)")
            print(f"  ratio             {py_s / native_s:8.1f} x")
            total = split["total"]
            for k, label in (("load_contexts", "reading file contexts (store)"),
                             ("load_vectors", "vector map (and the GC pass after the read)"),
                             ("read_chunks", "reading chunk texts"),
                             ("copy_vectors", "copying vectors"),
                             ("score", "scoring (GIL released)"),
                             ("hits", "building hits")):
                print(f"  {label:44s} {split[k] / runs * 1e3:8.1f} ms  {100 * split[k] / total:5.1f} %")
            scoring_only = (total - split["load_contexts"]) / runs
            py_scoring = py_s - split["load_contexts"] / runs
            print(f"  ratio without the store read {py_scoring / scoring_only:8.1f} x")


if __name__ == "__main__":
    main()
