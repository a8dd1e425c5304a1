"""Benchmark: storing the chunked standard library for one agent.

For every file, as the ingest step does: look each chunk up in the registry,
register it, then store the file's chunks.  Prints files per second and the
cost per stored chunk in slices of the run as the registry grows, split into
the registry part (lookup + registration) and the file store, and the same
registry work done the plain way in Python (parse and rewrite "chunks.json"
with the json module for every chunk) on the first files, for a ratio; then
the cost of one new chunk at registry sizes of 100 and 500 files: time and
bytes written, and the registry rewrite alone through a joined copy (as the
store wrote it before) against straight from its members (as now), measured
through the test probe when it is importable.  Last, an agent holding the
file contexts of `--threads-at` files (200) has 40 of them stored again, by one
thread and then by four threads at once, alternately, three rounds each: the
time per `store_file_chunks` call (four threads share rewrites of the list and
the symbol index: group commit).

    tools/dev drosk drosk,fennock,scarvel && \
    tools/env bash -c 'PYTHONPATH=build/dev-drosk/pkg python3 bench/bench_drosk.py [--max-files N]'
    tools/bench bench/bench_drosk.py [--max-files N] [--new-chunk-at 100,500] [--threads-at 200]
"""

import argparse
import json
import os
import sys
import tempfile
import threading
import time

from bench_util import stdlib_files

from brivane_mcp.kelmora_coding import drosk, scarvel


def chunk_all(paths):
    corpus = []
    for p in paths:
        with open(p, encoding="utf-8", errors="replace") as f:
            text = f.read()
        chunker = scarvel.Scarvel.get_chunker("python")
        chunks = []
        for c in chunker.chunk_file(text, p):
            d = c.to_dict()
            d.setdefault("keywords", [d.get("name") or ""])
            chunks.append(d)
        corpus.append((p, chunks))
    return corpus


def python_registry_pass(path, corpus):
    """The plain way: parse the registry for each lookup, parse and rewrite it for each new chunk."""
    with open(path, "w") as f:
        f.write("{}")
    n = 0
    t0 = time.perf_counter()
    for _, chunks in corpus:
        for c in chunks:
            with open(path) as f:
                json.load(f).get(c["hash_id"])
            with open(path) as f:
                reg = json.load(f)
            if c["hash_id"] not in reg:
                reg[c["hash_id"]] = {k: v for k, v in c.items() if k != "vector"}
                with open(path, "w") as f:
                    json.dump(reg, f, indent=2)
            n += 1
    return (time.perf_counter() - t0) / max(n, 1)


def registry_entry(c):
    return {k: v for k, v in c.items() if k != "vector"}


def object_member(key, value):
    """One member of a store's object file as the store serialises it."""
    return (json.dumps(key) + ": " + json.dumps(value, indent=2).replace("\n", "\n  ")).encode()


def new_chunk_cost(tmp, corpus, n_files, samples):
    """A registry holding the chunks of the first `n_files` files, then new
    chunks registered one at a time: seconds and bytes written per new chunk.
    Then the same registry rewritten through one joined string (as before)
    and straight from its members (as now), through the test probe."""
    reg = {}
    for _, chunks in corpus[:n_files]:
        for c in chunks:
            reg.setdefault(c["hash_id"], registry_entry(c))
    new = []
    for _, chunks in corpus[n_files:]:
        for c in chunks:
            if c["hash_id"] not in reg and all(c["hash_id"] != n["hash_id"] for n in new):
                new.append(c)
        if len(new) >= samples:
            break
    new = new[:samples]
    store = drosk.CodingContextStore(os.path.join(tmp, f"store-{n_files}"))
    store._save_chunks(reg)
    times = []
    for c in new:
        t0 = time.perf_counter()
        store.get_cached_chunk(c["hash_id"])
        store.cache_chunk(c)
        times.append(time.perf_counter() - t0)
        reg[c["hash_id"]] = registry_entry(c)
    size = os.path.getsize(store.chunks_path)
    row = {"files": n_files, "entries": len(reg), "bytes": size, "store": min(times), "joined": None, "parts": None}
    try:
        import _probe
    except ImportError:
        return row
    members = [object_member(k, v) for k, v in reg.items()]
    probe_path = os.path.join(tmp, f"probe-{n_files}.json")
    joined, parts = [], []
    for _ in range(5):
        joined.append(_probe.store_object_rewrite(probe_path, members, True))
        parts.append(_probe.store_object_rewrite(probe_path, members, False))
    with open(probe_path, "rb") as a, open(store.chunks_path, "rb") as b:
        if a.read() != b.read():
            raise SystemExit("the probe's registry differs from the store's")
    row["joined"], row["parts"] = min(joined), min(parts)
    return row


def threads_cost(tmp, corpus, n_files, again=40, threads=4, rounds=3):
    """Seconds per store_file_chunks call when `again` files of an agent holding
    `n_files` are stored once more by one thread, and by `threads` threads at once."""
    store = drosk.CodingContextStore(os.path.join(tmp, f"threads-{n_files}"))
    for path, chunks in corpus[:n_files]:
        store.store_file_chunks("bench", path, chunks, "python")
    work = corpus[n_files - again:n_files]
    one, many = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        for path, chunks in work:
            store.store_file_chunks("bench", path, chunks, "python")
        one.append((time.perf_counter() - t0) / len(work))

        def run(part):
            for path, chunks in part:
                store.store_file_chunks("bench", path, chunks, "python")

        pool = [threading.Thread(target=run, args=(work[i::threads],)) for i in range(threads)]
        t0 = time.perf_counter()
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        many.append((time.perf_counter() - t0) / len(work))
    size = os.path.getsize(os.path.join(store._get_agent_path("bench"), "file_contexts.json"))
    return size, sorted(one), sorted(many)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--max-files", type=int, default=40, help="0: the whole library")
    ap.add_argument("--slices", type=int, default=4)
    ap.add_argument("--baseline-files", type=int, default=10)
    ap.add_argument("--new-chunk-at", default="100,500",
                    help="registry sizes (in files) at which to measure one new chunk; empty: skip")
    ap.add_argument("--samples", type=int, default=5, help="new chunks measured at each size (the best is shown)")
    ap.add_argument("--threads-at", type=int, default=200,
                    help="files of the agent whose contexts four threads store again (0: skip)")
    args = ap.parse_args()

    sizes = [int(x) for x in args.new_chunk_at.split(",") if x]
    t = time.perf_counter()
    need = 0 if args.max_files == 0 else max([args.max_files, args.threads_at] + [n + 20 for n in sizes])
    everything = chunk_all(stdlib_files(need))
    corpus = everything[: args.max_files] if args.max_files else everything
    total_chunks = sum(len(c) for _, c in corpus)
    print(f"corpus: {len(corpus)} files, {total_chunks} chunks (chunked in {time.perf_counter() - t:.1f}s)")

    with tempfile.TemporaryDirectory() as tmp:
        store = drosk.CodingContextStore(os.path.join(tmp, "store"))
        per_slice = max(1, len(corpus) // args.slices)
        rows = []
        reg_t = store_t = 0.0
        n_chunks = 0
        start = time.perf_counter()
        for i, (path, chunks) in enumerate(corpus):
            t0 = time.perf_counter()
            for c in chunks:
                store.get_cached_chunk(c["hash_id"])
                store.cache_chunk(c)
            t1 = time.perf_counter()
            store.store_file_chunks("bench", path, chunks, "python")
            t2 = time.perf_counter()
            reg_t += t1 - t0
            store_t += t2 - t1
            n_chunks += len(chunks)
            if (i + 1) % per_slice == 0 or i + 1 == len(corpus):
                reg_size = os.path.getsize(store.chunks_path)
                ctx_size = os.path.getsize(os.path.join(store._get_agent_path("bench"), "file_contexts.json"))
                rows.append((i + 1, n_chunks, reg_size, ctx_size, reg_t / max(n_chunks, 1), store_t / max(n_chunks, 1)))
                reg_t = store_t = 0.0
                n_chunks = 0
        elapsed = time.perf_counter() - start
        print(f"stored {len(corpus)} files in {elapsed:.1f}s: {len(corpus) / elapsed:.1f} files/s, "
              f"{elapsed / max(total_chunks, 1) * 1e6:.0f} us per chunk overall")
        print(f"{'files':>6} {'chunks':>7} {'registry':>10} {'contexts':>10} {'registry us/chunk':>18} "
              f"{'store us/chunk':>15}")
        for files, chunks, rsz, csz, r, s in rows:
            print(f"{files:>6} {chunks:>7} {rsz / 1e6:>8.1f}MB {csz / 1e6:>8.1f}MB {r * 1e6:>18.0f} {s * 1e6:>15.0f}")

        # Second pass: every hash is known now, so registration writes nothing;
        # what remains of the registry part must not grow with the registry.
        t0 = time.perf_counter()
        n = 0
        for _, chunks in corpus:
            for c in chunks:
                store.get_cached_chunk(c["hash_id"])
                store.cache_chunk(c)
                n += 1
        known = (time.perf_counter() - t0) / max(n, 1)
        size = os.path.getsize(store.chunks_path)
        print(f"lookup + registration of known hashes at {size / 1e6:.1f}MB: {known * 1e6:.1f} us/chunk")

        base = corpus[: args.baseline_files]
        py = python_registry_pass(os.path.join(tmp, "plain.json"), base)
        store2 = drosk.CodingContextStore(os.path.join(tmp, "store2"))
        n = 0
        t0 = time.perf_counter()
        for _, chunks in base:
            for c in chunks:
                store2.get_cached_chunk(c["hash_id"])
                store2.cache_chunk(c)
                n += 1
        ours = (time.perf_counter() - t0) / max(n, 1)
        print(f"registry, first {len(base)} files ({n} chunks): plain json {py * 1e6:.0f} us/chunk, "
              f"store {ours * 1e6:.0f} us/chunk, ratio {py / ours:.1f}x")

        # One new chunk as the registry grows: every registration rewrites the
        # whole registry durably.
        for n_files in sizes:
            r = new_chunk_cost(tmp, everything, n_files, args.samples)
            line = (f"new chunk at {r['files']} files ({r['entries']} entries, {r['bytes'] / 1e6:.1f} MB written "
                    f"per chunk): {r['store'] * 1e3:.0f} ms")
            if r["joined"] is not None:
                before = r["store"] - r["parts"] + r["joined"]
                line += (f"; the rewrite alone: through a joined copy {r['joined'] * 1e3:.0f} ms (before), "
                         f"from the members {r['parts'] * 1e3:.0f} ms (now); per chunk before about "
                         f"{before * 1e3:.0f} ms")
            print(line)

        if args.threads_at:
            size, one, many = threads_cost(tmp, everything, args.threads_at)
            print(f"file contexts of {args.threads_at} files ({size / 1e6:.1f} MB) stored again, per call: "
                  f"one thread {one[0] * 1e3:.0f}-{one[-1] * 1e3:.0f} ms, four threads at once "
                  f"{many[0] * 1e3:.0f}-{many[-1] * 1e3:.0f} ms ({one[len(one) // 2] / many[len(many) // 2]:.2f}x, medians)")


if __name__ == "__main__":
    sys.exit(main())
