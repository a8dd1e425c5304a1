"""Benchmark: the coding API over the standard library.

Indexes the interpreter's standard library through `Pelvane.index_file` (each
file read and chunked by the facade, then ingested by the builder), then runs
searches through `Pelvane.search_codebase`.  The embeddings come from the
loopback test service, which answers at once.

The same work is done by a Python loop over the same components, on another
root with a client of its own, interleaved file by file and search by search
with the facade (so both see the same machine load): read the file,
`detect_language`, `Scarvel.get_chunker(...).chunk_file`, `to_dict` with the
default summary, `Ottrin.process_file_chunks`, and `Quembly.search`, with a
timing dict kept the way the facade keeps its own.  Last, the facade's own
cost per call is measured around components that answer at once.

Printed: files per second, searches per second, the split of the indexing
time between chunking (reading, chunking, converting), embedding (time inside
the builder's `embed_batch`) and storage (the rest of the builder's time:
enrichment, vector and registry writes, file contexts), the search time, and
the facade's time against the loop's, all in one run.  The default corpus is
the first 100 files (`--max-files 0`: the whole library).

Then the growth of indexing: the first `--growth` files (300) indexed through
`Pelvane.index_file` on a root of their own, with the time per file, its
embedding requests excluded, at each hundred files, and for every tenth call
the bytes of the store files it rewrote (file contexts, chunk registry, symbol
index, vectors) and the time a plain durable rewrite of that many bytes takes
in the same folder (written in 1 MB pieces as a careful writer writes, fsync,
rename, fsync of the folder): the call's
time against that floor, and the bytes each of the four files adds to it.

    tools/bench bench/bench_pelvane.py [--max-files N] [--searches N] [--growth N]
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

from bench_util import EmbedService, TimedClient, stdlib_files, write_pieces  # noqa: E402

from brivane_mcp.kelmora import embedding  # noqa: E402
from brivane_mcp.kelmora_coding import drosk, nimbrel, ottrin, pelvane, quembly, scarvel  # noqa: E402

AGENT = "bench"
WORDS = ["parse", "cache", "socket", "thread", "lock", "decode", "encode", "json", "path", "file", "read",
         "write", "error", "retry", "buffer", "queue", "timeout", "format", "date", "token", "hash", "config",
         "logger", "compile", "regex", "archive", "email", "header", "request", "response", "iterator"]


def queries(n):
    rng = random.Random(7)
    distinct = [" ".join(rng.sample(WORDS, rng.randint(1, 3))) for _ in range(100)]
    return [distinct[i % len(distinct)] for i in range(n)]


class Facade:
    """The coding API on its own root (with the process-wide client)."""

    def __init__(self, root):
        self.api = pelvane.Pelvane(root_path=root)
        self.timed = TimedClient(self.api.builder.embedding_client)
        self.api.builder.embedding_client = self.timed
        self.chunks = 0

    def index(self, path):
        self.chunks += int(self.api.index_file(AGENT, path)["message"].rsplit(" ", 1)[-1])

    def search(self, q):
        self.api.search_codebase(AGENT, q, top_k=5)

    def builder_seconds(self):
        return self.api._perf_tracker["indexing"]["total_ms"] / 1000


class Loop:
    """The same components and calls from Python, on another root with a client of its own."""

    def __init__(self, root):
        client = embedding.RemoteEmbeddingClient(cache_path=os.path.join(root, ".embedding_cache"))
        store = drosk.CodingContextStore(root_path=root)
        vectors = nimbrel.Nimbrel(root_path=root, embedding_client=client)
        self.builder = ottrin.Ottrin(store, vectors)
        self.retriever = quembly.Quembly(store, vectors)
        self.timed = TimedClient(self.builder.embedding_client)
        self.builder.embedding_client = self.timed
        self.tracker = {op: {"total_ms": 0, "count": 0, "last_ms": 0}
                        for op in ("indexing", "retrieval", "search", "embedding")}
        self.chunking = 0.0
        self.chunks = 0

    def record(self, op, ms):
        e = self.tracker[op]
        e["total_ms"] += ms
        e["count"] += 1
        e["last_ms"] = round(ms, 1)

    def index(self, path):
        c0 = time.perf_counter()
        language = scarvel.detect_language(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        maps = []
        for c in scarvel.Scarvel.get_chunker(language).chunk_file(text, path):
            d = c.to_dict()
            if not d.get("summary"):
                d["summary"] = f"Code unit: {d.get('name', 'unnamed')}"
            maps.append(d)
        self.chunking += time.perf_counter() - c0
        b0 = time.perf_counter()
        receipt = self.builder.process_file_chunks(agent_id=AGENT, file_path=path, chunks=maps, language=language)
        self.record("indexing", (time.perf_counter() - b0) * 1000)
        self.chunks += int(receipt["message"].rsplit(" ", 1)[-1])

    def search(self, q):
        s0 = time.perf_counter()
        self.retriever.search(AGENT, q, top_k=5, file_paths_filter=None)
        self.record("search", (time.perf_counter() - s0) * 1000)

    def builder_seconds(self):
        return self.tracker["indexing"]["total_ms"] / 1000


def interleaved(roads, items, step):
    """Each item through every road in turn; the seconds each road spent."""
    spent = [0.0] * len(roads)
    for i, item in enumerate(items):
        order = roads if i % 2 == 0 else roads[::-1]  # neither road always goes first
        for road in order:
            t0 = time.perf_counter()
            step(road, item)
            spent[roads.index(road)] += time.perf_counter() - t0
    return spent


class Stub:
    """A retriever or builder that answers at once (the facade's own cost alone)."""

    def search(self, agent_id, query, top_k=5, file_paths_filter=None):
        return {"status": "search_results", "query": query, "filter": None, "results": [], "count": 0}

    def process_file_chunks(self, agent_id, file_path, chunks, language="auto", session_id=""):
        return {"file_path": file_path, "message": "File chunks stored. Count: 0"}


def own_cost(root, n=20000):
    """Microseconds per call of the facade around components that answer at once, and of a Python loop."""
    api = pelvane.Pelvane(root_path=root)
    api.retriever = api.builder = Stub()
    loop = Loop.__new__(Loop)
    loop.retriever = loop.builder = Stub()
    loop.tracker = {op: {"total_ms": 0, "count": 0, "last_ms": 0}
                    for op in ("indexing", "retrieval", "search", "embedding")}
    out = {}
    for name, fn in [("facade search", lambda: api.search_codebase(AGENT, "q", top_k=5)),
                     ("loop search", lambda: Loop.search(loop, "q")),
                     ("facade index (chunks given)", lambda: api.index_file(AGENT, "a.py", [])),
                     ("loop index (chunks given)", lambda: (
                         loop.builder.process_file_chunks(agent_id=AGENT, file_path="a.py", chunks=[],
                                                          language=scarvel.detect_language("a.py")),
                         loop.record("indexing", 0.0)))]:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        out[name] = (time.perf_counter() - t0) * 1e6 / n
    return out


STORE_FILES = ("chunks.json", os.path.join("index", "global_index.json"),
               os.path.join("agents", AGENT, "file_contexts.json"), os.path.join("agents", AGENT, "vectors.json"))


def stamps(root):
    out = {}
    for rel in STORE_FILES:
        try:
            st = os.stat(os.path.join(root, rel))
        except FileNotFoundError:
            continue
        out[rel] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return out


def durable_rewrite_seconds(root, sizes):
    """Seconds to rewrite files of these sizes durably, as a store does, next to the store's files."""
    t = 0.0
    for rel, size in sizes.items():
        folder = os.path.dirname(os.path.join(root, rel))
        data = b"x" * size
        tmp, dst = os.path.join(folder, ".bench.tmp"), os.path.join(folder, ".bench.dst")
        t0 = time.perf_counter()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            write_pieces(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(tmp, dst)
        dfd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
        t += time.perf_counter() - t0
        os.unlink(dst)
    return t


def growth(root, files, every=10):
    """Per-file indexing time (embedding excluded) at each hundred files, and the rewrite floor."""
    facade = Facade(root)
    marks, calls, floors, written = [], [], [], []
    last_t = last_embed = 0.0
    t_all = 0.0
    for i, path in enumerate(files, 1):
        before = stamps(root) if i % every == 0 else None
        e0 = facade.timed.seconds
        t0 = time.perf_counter()
        facade.index(path)
        spent = time.perf_counter() - t0 - (facade.timed.seconds - e0)
        t_all += spent
        if before is not None:
            after = stamps(root)
            changed = {rel: after[rel][2] for rel in after if before.get(rel) != after[rel]}
            calls.append(spent)
            floors.append(durable_rewrite_seconds(root, changed))
            written.append(changed)
        if i % 100 == 0 or i == len(files):
            marks.append((i, (t_all - last_t) / (i - (marks[-1][0] if marks else 0))))
            last_t = t_all
    return marks, calls, floors, written, facade


def search_at(root, n):
    """Repeated `search_codebase` over n chunks of the standard library (768-number vectors held in
    memory by a stand-in vector store), against the host's json.loads of the file-context file."""
    import json

    import bench_quembly as bq

    rng = random.Random(1)
    pool = [float(x) for x in (rng.uniform(-1, 1) for _ in range(4096))]
    files = bq.take(bq.stdlib_chunks(n), n)
    api = pelvane.Pelvane(root_path=root)
    store = api.retriever.store
    store._load_agent_data(AGENT, "file_contexts")
    records, vectors = [], {}
    for path, chunks in files:
        records.append({"file_path": os.path.normpath(path), "file_name": os.path.basename(path),
                        "chunks": chunks, "language": "python"})
        for c in chunks:
            vectors.setdefault(c["hash_id"], rng.choices(pool, k=bq.DIM))
    path = os.path.join(store.agents_path, AGENT, "file_contexts.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(records, f, indent=2)
    client = bq.Client(rng.choices(pool, k=bq.DIM))
    api.retriever.yarbow = bq.Vectors(vectors, client)
    api.retriever.embedding_client = client
    with open(path, "rb") as f:
        raw = f.read()
    loads = []
    for _ in range(3):
        t0 = time.perf_counter()
        json.loads(raw)
        loads.append(time.perf_counter() - t0)
    first = time.perf_counter()
    api.search_codebase(AGENT, bq.QUERIES[0], top_k=5)
    first = time.perf_counter() - first
    runs, t0 = 0, time.perf_counter()
    for _ in range(3):
        for q in bq.QUERIES:
            api.search_codebase(AGENT, q, top_k=5)
            runs += 1
    return sum(len(c) for _, c in files), len(raw), min(loads), first, (time.perf_counter() - t0) / runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-files", type=int, default=100, help="0: the whole library")
    ap.add_argument("--searches", type=int, default=500)
    ap.add_argument("--dim", type=int, default=64, help="length of the service's vectors")
    ap.add_argument("--growth", type=int, default=300, help="files indexed for the growth figures (0: none)")
    ap.add_argument("--search-chunks", type=int, default=10000, help="chunks of the repeated-search figure (0: none)")
    args = ap.parse_args()
    files = stdlib_files(args.max_files)
    qs = queries(args.searches)

    tmp = tempfile.mkdtemp(prefix="bench_pelvane.")
    try:
        with EmbedService() as svc:
            svc.dim = args.dim
            os.environ["REMOTE_EMBEDDING_URL"] = svc.rest_url
            os.environ["REMOTE_EMBEDDING_DIMENSION"] = str(args.dim)
            embedding.reset_embedding_client()
            facade = Facade(os.path.join(tmp, "facade"))
            loop = Loop(os.path.join(tmp, "loop"))
            roads = [facade, loop]
            f_index, l_index = interleaved(roads, files, lambda r, p: r.index(p))
            f_search, l_search = interleaved(roads, qs, lambda r, q: r.search(q))
            micro = own_cost(os.path.join(tmp, "micro"))
            searched = search_at(os.path.join(tmp, "search"), args.search_chunks) if args.search_chunks else None
            grown = growth(os.path.join(tmp, "growth"), stdlib_files(args.growth)) if args.growth else None
            embedding.reset_embedding_client()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    builder = facade.builder_seconds()
    chunking = f_index - builder
    storage = builder - facade.timed.seconds
    print(f"corpus: {len(files)} standard-library files, {facade.chunks} chunks; {len(qs)} searches")
    print(f"facade: indexing {len(files) / f_index:.1f} files/s ({f_index:.1f}s), "
          f"search {len(qs) / f_search:.1f} searches/s ({f_search * 1e3 / len(qs):.2f} ms each)")
    total = f_index + f_search
    print(f"split of the facade's time: chunking {chunking / total:.0%} ({chunking:.1f}s), "
          f"embedding {facade.timed.seconds / total:.0%} ({facade.timed.seconds:.1f}s), "
          f"storage {storage / total:.0%} ({storage:.1f}s), search {f_search / total:.0%} ({f_search:.1f}s)")
    print(f"python loop over the same components (interleaved with the facade): indexing {l_index:.1f}s "
          f"(chunking {loop.chunking:.1f}s, builder {loop.builder_seconds():.1f}s), search {l_search:.1f}s")
    print(f"facade / loop: indexing {f_index / l_index:.2f}x (chunking {chunking / loop.chunking:.2f}x), "
          f"search {f_search / l_search:.2f}x")
    print("own cost around components that answer at once: "
          + ", ".join(f"{k} {v:.2f} us" for k, v in micro.items()))
    if searched:
        n, size, loads, first, each = searched
        print(f"repeated search_codebase at {n} chunks (file contexts {size / 1e6:.0f} MB, vectors of 768): "
              f"{each * 1e3:.1f} ms per search = {each / loads:.3f}x the host's json.loads of the file "
              f"({loads * 1e3:.0f} ms); the first search, which reads and keeps: {first * 1e3:.0f} ms")
    if grown:
        marks, calls, floors, written, _ = grown
        print("indexing growth (index_file, embedding requests excluded), seconds per file: "
              + ", ".join(f"files {a - 99 if a >= 100 else 1}-{a}: {t:.3f}" for a, t in marks))
        ratios = sorted(c / f for c, f in zip(calls, floors) if f > 0)
        late = [(c, f, w) for c, f, w in zip(calls, floors, written)][-10:]
        print(f"  every 10th call: call / durable rewrite of the bytes it rewrote: median {ratios[len(ratios) // 2]:.2f}x, "
              f"last ten calls {sum(c for c, _, _ in late) / sum(f for _, f, _ in late):.2f}x "
              f"({sum(sum(w.values()) for _, _, w in late) / len(late) / 1e6:.1f} MB rewritten per call, "
              f"{sum(c for c, _, _ in late) / len(late) * 1e3:.0f} ms per call, "
              f"{sum(f for _, f, _ in late) / len(late) * 1e3:.0f} ms to write and sync those bytes)")
        last = late[-1][2]
        print("  bytes rewritten by the last sampled call: "
              + ", ".join(f"{os.path.basename(rel)} {size / 1e6:.2f} MB" for rel, size in last.items()))


if __name__ == "__main__":
    sys.exit(main())
