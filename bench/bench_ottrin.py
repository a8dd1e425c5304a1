"""Benchmark: ingesting the chunked standard library for one agent.

Every file's chunks go through `Ottrin.process_file_chunks` with a client of
the loopback test embedding service, which answers at once (no embedding
cache), each road on a fresh root with a fresh client:

- own stores: the package's own store and vector store, so each call writes
  the vector file and the chunk registry once, through their bulk operations;
- per-chunk calls: subclasses of the same classes whose `add_vector_raw` and
  `cache_chunk` only call the base's (a subclass that overrides nothing takes
  the bulk road too), so the builder makes one `add_vector_raw` and one
  `cache_chunk` call per chunk.
  Every one of those rewrites a whole file, so this road grows with the
  square of the store: it runs on the first `--compare-files` files only.

Printed: chunks per second; the shares of embedding (time inside
`embed_batch`), enrichment (keyword enrichment and embedding text, timed on
the same chunks) and storage (the rest: vector lookups and writes,
registration, file contexts); and, for the own stores over all files, the
cost per chunk in slices of the run as the stores grow.

    tools/dev ottrin ottrin,drosk,scarvel,fennock,embedding,nimbrel && \
    tools/env bash -c 'PYTHONPATH=build/dev-ottrin/pkg python3 bench/bench_ottrin.py [--max-files N] 2>/dev/null'
"""

import argparse
import os
import sys
import tempfile
import time

from bench_util import EmbedService, TimedClient, stdlib_files  # noqa: E402

from brivane_mcp.kelmora import embedding  # noqa: E402
from brivane_mcp.kelmora_coding import drosk, nimbrel, ottrin, scarvel  # noqa: E402

AGENT = "bench"


def chunk_all(paths):
    """Each file's chunks as maps, as the coding API hands them to the builder."""
    corpus = []
    chunker = scarvel.Scarvel.get_chunker("python")
    for p in paths:
        with open(p, encoding="utf-8", errors="replace") as f:
            text = f.read()
        chunks = []
        for c in chunker.chunk_file(text, p):
            d = c.to_dict()
            if not d.get("summary"):
                d["summary"] = f"Code unit: {d.get('name')}"
            chunks.append(d)
        corpus.append((p, chunks))
    return corpus


def subclass(cls, op):
    """`cls` with its operation `op` overridden by one that calls the base's."""
    def method(self, *args, **kwargs):
        return getattr(super(sub, self), op)(*args, **kwargs)

    sub = type("Sub" + cls.__name__, (cls,), {"__module__": cls.__module__, op: method})
    return sub


def enrichment_seconds(corpus):
    b = ottrin.Ottrin(None, None, 1)
    t0 = time.perf_counter()
    for _, chunks in corpus:
        for c in chunks:
            b._prepare_embedding_text(ottrin.Ottrin._enrich_keywords(dict(c)))
    return time.perf_counter() - t0


def run(corpus, root, svc, own, slices):
    Store = drosk.CodingContextStore if own else subclass(drosk.CodingContextStore, "cache_chunk")
    Vectors = nimbrel.Nimbrel if own else subclass(nimbrel.Nimbrel, "add_vector_raw")
    client = embedding.RemoteEmbeddingClient(api_url=svc.rest_url, dimension=svc.dim, cache_embeddings=False)
    timed = TimedClient(client)
    builder = ottrin.Ottrin(Store(root), Vectors(root, client), timed)
    per_slice = max(1, len(corpus) // slices)
    rows = []
    n = 0
    slice_t = slice_embed = 0.0
    start = time.perf_counter()
    for i, (path, chunks) in enumerate(corpus):
        e0 = timed.seconds
        t0 = time.perf_counter()
        builder.process_file_chunks(AGENT, path, chunks, "python")
        slice_t += time.perf_counter() - t0
        slice_embed += timed.seconds - e0
        n += len(chunks)
        if (i + 1) % per_slice == 0 or i + 1 == len(corpus):
            rows.append((i + 1, n, slice_t / max(n, 1), (slice_t - slice_embed) / max(n, 1)))
            n = 0
            slice_t = slice_embed = 0.0
    total = time.perf_counter() - start
    return total, timed.seconds, rows


def report(name, chunks, total, embed, enrich):
    storage = total - embed - enrich
    print(f"{name}: {chunks} chunks, {chunks / total:.0f} chunks/s ({total:.1f}s); shares: "
          f"embedding {embed / total:.0%}, storage {storage / total:.0%}, enrichment {enrich / total:.0%}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-files", type=int, default=100, help="files of the library to ingest; 0: all of it")
    ap.add_argument("--compare-files", type=int, default=12,
                    help="first files ingested both ways (the per-chunk road grows with the square of the store)")
    ap.add_argument("--slices", type=int, default=10)
    ap.add_argument("--dim", type=int, default=384, help="length of the service's vectors")
    args = ap.parse_args()

    t = time.perf_counter()
    corpus = chunk_all(stdlib_files(args.max_files))
    count = sum(len(c) for _, c in corpus)
    print(f"corpus: {len(corpus)} files, {count} chunks, vectors of {args.dim} (chunked in "
          f"{time.perf_counter() - t:.1f}s)")
    head = corpus[: args.compare_files]
    head_count = sum(len(c) for _, c in head)

    with EmbedService() as svc, tempfile.TemporaryDirectory() as tmp:
        svc.dim = args.dim
        print(f"\n-- the first {len(head)} files both ways")
        res = {}
        for own in (True, False):
            name = "own stores (bulk writes)" if own else "per-chunk calls"
            res[own] = run(head, os.path.join(tmp, "head-" + str(own)), svc, own, 1)
            report(name, head_count, res[own][0], res[own][1], enrichment_seconds(head))
        (own_t, own_e, _), (per_t, per_e, _) = res[True], res[False]
        print(f"own stores vs per-chunk calls: {per_t / own_t:.1f}x overall, "
              f"{(per_t - per_e) / (own_t - own_e):.1f}x without embedding")

        print(f"\n-- all {len(corpus)} files with the own stores, cost per chunk as the stores grow")
        total, embed, rows = run(corpus, os.path.join(tmp, "all"), svc, True, args.slices)
        report("own stores", count, total, embed, enrichment_seconds(corpus))
        print(f"{'files':>6} {'chunks':>7} {'ms/chunk':>9} {'without embedding':>18}")
        for files, n, per, rest in rows:
            print(f"{files:>6} {n:>7} {per * 1e3:>9.2f} {rest * 1e3:>18.2f}")


if __name__ == "__main__":
    sys.exit(main())
