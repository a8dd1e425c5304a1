"""Benchmark: code search over 10,000 and 50,000 indexed chunks (vectors of dimension 768).

The chunks are the chunked standard library (with the keywords and summary the
indexing step gives them), stored as one agent's file contexts in a real
coding context store.  The vector map (hash -> 768 numbers) is held in memory
by a small stand-in for the vector store, so the run measures the search and
not the parsing of a vector file of several hundred megabytes (each vector
has its own float objects, as the vector store's read makes them); the query
is embedded by a stand-in client (no network).

For each size it prints queries per second of the native search (repeated
searches, answered from the data the store and the retriever keep between
searches; the fastest of `--rounds` rounds of every query), the first search
after one small file is stored again through the store (`store_file_chunks`,
five functions) and after another writer rewrote the file-context file with
the same bytes (both against the repeated search), of the same native search
reading the file contexts afresh at every search (the store's load shadowed
on the instance), and of the plain-Python transcription of the same scoring
(tests/quembly/quembly_reference.py), against the host's `json.loads` of the
same file-context file.  The results of all three are compared.

Vector file rewritten by another writer: the map is then written to the
agent's vector file by the real vector store (Nimbrel) and searched through
it; in `--rewrite-rounds` interleaved rounds (medians), the repeated search,
the first search after another writer replaced the vector file with the same
bytes (what every save of a second process does to the entries it did not
change), and the first search after it replaced the file with one entry
changed (two versions in turn, so every round reads a change); each against
the repeated search.  The last answers are compared with a new store's.
Every rewrite by "another writer" is durable, as this package's own writers
make it (fsync'ed, renamed, the folder fsync'ed), so no write-back of it is
left running under the timed search.

Cold start (`--cold-size`, 10,000 chunks by default; 0 skips it): a root with
the file-context file and the vector map written by the real vector store
(Nimbrel) is built once; then each of `--cold-runs` fresh child processes (the
same interpreter, the package already imported) times the first search of the
agent: constructing CodingContextStore, Nimbrel and Quembly and one `search`
(reading and parsing both files, the vector map's load and everything the
retriever builds on the first search included; the query's embedding comes
from a stand-in client).  After the search the same child reads each file
from disk and times orjson's `loads` of it (read included; the page cache is
warm for both, the files having just been written by the parent).  The ratio
is the first search over the sum of the two orjson times (min, median and
max over the runs: the host's load moves single runs).

    tools/bench bench/bench_quembly.py [--sizes 10000,50000] [--rewrite-rounds 7] [--cold-size 10000]
        [--cold-runs 5]
"""

import argparse
import json
import os
import random
import statistics
import subprocess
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
from bench_util import replace_durably  # noqa: E402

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


def vector(rng, pool):
    """A vector of numbers drawn from `pool`, each its own float object made
    one after another, as a read of the vector file gives them."""
    return [x * 1.0 for x in rng.choices(pool, k=DIM)]


class Vectors:
    """The vector store's read, with a map built in memory."""

    def __init__(self, vectors, client):
        self.vectors = vectors
        self.embedding_client = client

    def _load_vectors(self, agent_id):
        return self.vectors


class Fresh:
    """The same store read afresh at every search: its load shadowed on the instance."""

    def __init__(self, store):
        self._load_agent_data = lambda agent_id, data_type: store._load_agent_data(agent_id, data_type)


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
            vectors.setdefault(c["hash_id"], vector(rng, pool))
    path = os.path.join(root, "agents", AGENT, "file_contexts.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(records, f, indent=2)
    return store, vectors, os.path.getsize(path)


SMALL_FILE = "\n\n".join(
    f"def helper_{i}(value, count={i}):\n    total = value * count\n    return total + {i}\n" for i in range(5))


def after_change(native, store, vectors, rng, pool, path, rounds=3):
    """The first search after `store_file_chunks` of one small file and after a
    same-bytes rewrite of the file-context file by another writer (best of `rounds`)."""
    chunker = scarvel.Scarvel.get_chunker("python")
    small = os.path.join(os.path.dirname(path), "edited_module.py")
    store_s, rewrite_s = [], []
    for r in range(rounds):
        chunks = [c.to_dict() for c in chunker.chunk_file(SMALL_FILE + f"\n# edit {r}\n", small)]
        for c in chunks:
            vectors.setdefault(c["hash_id"], vector(rng, pool))
        store.store_file_chunks(AGENT, small, chunks)
        q = QUERIES[r % len(QUERIES)]
        store_s.append(timeit(lambda: native.search(AGENT, q, top_k=10)))
        with open(path, "rb") as f:
            raw = f.read()
        replace_durably(path, raw)
        rewrite_s.append(timeit(lambda: native.search(AGENT, q, top_k=10)))
    return min(store_s), min(rewrite_s)


def replace_file(path, *pieces):
    """Another writer's rewrite: a new file (of these pieces) renamed over the old one."""
    replace_durably(path, *pieces)


def vector_file_rewrites(root, store, vectors, client, rounds):
    """The first search after another writer rewrote the agent's vector file
    (same bytes; one entry changed) against the repeated search, through the
    real vector store; medians of interleaved rounds."""
    from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

    first = next(iter(vectors))
    changed_text = json.dumps({first: [x + 1.0 for x in vectors[first]]})[1:-1].encode()
    original_text = json.dumps({first: vectors[first]})[1:-1].encode()
    Nimbrel(root, client)._store_vectors_bulk(AGENT, list(vectors.items()))
    vectors.clear()  # the map read from the file takes its place
    path = os.path.join(root, "agents", AGENT, "vectors.json")
    with open(path, "rb") as f:
        data = f.read()
    assert data.startswith(b"{" + original_text)
    rest = memoryview(data)[1 + len(original_text):]
    versions = [[b"{" + changed_text, rest], [data]]  # written piece by piece: no second copy held
    native = quembly.Quembly(store, Nimbrel(root, client))
    native.search(AGENT, QUERIES[0], top_k=10)  # warm up: the first search reads and keeps
    repeated, same, one = [], [], []
    for r in range(rounds):
        q = QUERIES[r % len(QUERIES)]
        native.search(AGENT, q, top_k=10)
        repeated.append(timeit(lambda: native.search(AGENT, q, top_k=10)))
        replace_file(path, data)
        same.append(timeit(lambda: native.search(AGENT, q, top_k=10)))
        replace_file(path, *versions[r % 2])
        one.append(timeit(lambda: native.search(AGENT, q, top_k=10)))
    replace_file(path, data)
    for q in QUERIES:
        got = native.search(AGENT, q, top_k=10)
        assert got == quembly.Quembly(store, Nimbrel(root, client)).search(AGENT, q, top_k=10), q
    return statistics.median(repeated), statistics.median(same), statistics.median(one), len(data)


def cold_child(root, query):
    """In a fresh process: the first search of the agent, then orjson's loads of both files."""
    import orjson

    from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

    client = Client([0.01 * ((i * 37) % 101 - 50) for i in range(DIM)])
    t = time.perf_counter()
    store = drosk.CodingContextStore(root)
    native = quembly.Quembly(store, Nimbrel(root, client))
    hits = native.search(AGENT, query, top_k=10)
    search_s = time.perf_counter() - t
    agent = os.path.join(root, "agents", AGENT)
    out = {"search": search_s, "hits": len(hits)}
    for name in ("file_contexts", "vectors"):
        t = time.perf_counter()
        with open(os.path.join(agent, name + ".json"), "rb") as f:
            orjson.loads(f.read())
        out[name] = time.perf_counter() - t
    print(json.dumps(out))


def cold_start(tmp, files, rng, pool, n, runs):
    from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

    root = os.path.join(tmp, "cold")
    part = take(files, n)
    _store, vectors, size = build(root, part, rng, pool)
    Nimbrel(root, Client([0.0] * DIM))._store_vectors_bulk(AGENT, list(vectors.items()))
    vsize = os.path.getsize(os.path.join(root, "agents", AGENT, "vectors.json"))
    print(f"\ncold start: {sum(len(c) for _, c in part)} chunks, file contexts {size / 1e6:.0f} MB, "
          f"vector map {len(vectors)} x {DIM} ({vsize / 1e6:.0f} MB); one fresh process per run")
    print("  run  first search   orjson file contexts   orjson vectors   ratio (search / both orjson)")
    ratios = []
    for r in range(runs):
        got = subprocess.run([sys.executable, os.path.abspath(__file__), "--cold-child", root,
                              QUERIES[r % len(QUERIES)]], check=True, capture_output=True, text=True)
        m = json.loads(got.stdout.strip().splitlines()[-1])
        ratio = m["search"] / (m["file_contexts"] + m["vectors"])
        ratios.append(ratio)
        print(f"  {r + 1:3d}  {m['search'] * 1e3:9.0f} ms  {m['file_contexts'] * 1e3:14.0f} ms"
              f"  {m['vectors'] * 1e3:14.0f} ms   {ratio:6.2f} x")
    print(f"  ratio min {min(ratios):.2f} x, median {statistics.median(ratios):.2f} x, max {max(ratios):.2f} x")


def timeit(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,50000")
    ap.add_argument("--rounds", type=int, default=3, help="native rounds of every query (the fastest counts)")
    ap.add_argument("--python-queries", type=int, default=3, help="queries timed in Python per size")
    ap.add_argument("--rewrite-rounds", type=int, default=7,
                    help="rounds of the vector file rewritten by another writer (medians)")
    ap.add_argument("--cold-size", type=int, default=10000, help="chunks of the cold-start run (0: none)")
    ap.add_argument("--cold-runs", type=int, default=5, help="fresh processes of the cold-start run")
    ap.add_argument("--cold-child", nargs=2, metavar=("ROOT", "QUERY"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # each line as it is measured
    if args.cold_child:
        cold_child(*args.cold_child)
        return
    sizes = [int(s) for s in args.sizes.split(",")]
    rng = random.Random(1)
    pool = [float(x) for x in (rng.uniform(-1, 1) for _ in range(4096))]
    t = time.perf_counter()
    files = stdlib_chunks(max(sizes + [args.cold_size]))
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
            fresh = quembly.Quembly(Fresh(store), vec)
            native.search(AGENT, QUERIES[0])  # warm up: the first search reads and keeps
            path = os.path.join(tmp, "root", "agents", AGENT, "file_contexts.json")
            with open(path, "rb") as f:
                raw = f.read()
            loads_s = min(timeit(lambda: json.loads(raw)) for _ in range(3))
            # Each round runs every query; the fastest round counts, as the
            # fastest json.loads does.
            native_s = float("inf")
            for _ in range(args.rounds):
                t = time.perf_counter()
                for q in QUERIES:
                    native.search(AGENT, q, top_k=10)
                native_s = min(native_s, (time.perf_counter() - t) / len(QUERIES))
            store_s, rewrite_s = after_change(native, store, vectors, rng, pool, path)
            t = time.perf_counter()
            for q in QUERIES:
                fresh.search(AGENT, q, top_k=10)
            fresh_s = (time.perf_counter() - t) / len(QUERIES)
            py_s = 0.0
            for q in QUERIES[: args.python_queries]:
                t = time.perf_counter()
                expected = ref.search(AGENT, q, top_k=10)
                py_s += time.perf_counter() - t
                assert native.search(AGENT, q, top_k=10) == expected, q
                assert fresh.search(AGENT, q, top_k=10) == expected, q
            py_s /= args.python_queries
            print(f"\n{count} chunks ({len(part)} files, file contexts {size / 1e6:.0f} MB, vectors {len(vectors)} x {DIM})")
            print(f"  json.loads of the file-context file        {loads_s * 1e3:8.1f} ms")
            print(f"  native search, kept data (repeated)        {native_s * 1e3:8.1f} ms per query  "
                  f"{native_s / loads_s:6.3f} x json.loads")
            print(f"  first search after storing one small file  {store_s * 1e3:8.1f} ms            "
                  f"{store_s / native_s:6.2f} x the repeated search")
            print(f"  first search after a same-bytes rewrite    {rewrite_s * 1e3:8.1f} ms            "
                  f"{rewrite_s / native_s:6.2f} x the repeated search")
            print(f"  native search, file read afresh            {fresh_s * 1e3:8.1f} ms per query  "
                  f"{fresh_s / loads_s:6.3f} x json.loads")
            print(f"  Python transcription                       {py_s * 1e3:8.0f} ms per query  "
                  f"{py_s / native_s:6.0f} x the kept search")
            del native, ref, fresh, vec
            rep_s, same_s, one_s, vsize = vector_file_rewrites(os.path.join(tmp, "root"), store, vectors, client,
                                                               args.rewrite_rounds)
            print(f"  vector file ({vsize / 1e6:.0f} MB) rewritten by another writer, through the vector store"
                  f" (medians of {args.rewrite_rounds} rounds):")
            print(f"    repeated search                          {rep_s * 1e3:8.1f} ms")
            print(f"    first search after a same-bytes rewrite  {same_s * 1e3:8.1f} ms            "
                  f"{same_s / rep_s:6.2f} x the repeated search")
            print(f"    first search after one entry changed     {one_s * 1e3:8.1f} ms            "
                  f"{one_s / rep_s:6.2f} x the repeated search")
    if args.cold_size:
        with tempfile.TemporaryDirectory() as tmp:
            cold_start(tmp, files, rng, pool, args.cold_size, args.cold_runs)

if __name__ == "__main__":
    main()
