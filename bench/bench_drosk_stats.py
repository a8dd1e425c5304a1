"""Benchmark: detailed cache statistics of an agent with 2,000 indexed files.

The store re-reads and hashes every indexed file on each call (text mode:
UTF-8 with replacement, universal newlines), on several threads with the GIL
released.  Compared in one run with the same report computed in a plain Python
loop (json, os.path, open() in text mode, hashlib), and, for scale, with one
core of hashlib hashing the same bytes already in memory.

    tools/dev drosk drosk,fennock,scarvel && \\
    tools/env bash -c 'PYTHONPATH=build/dev-drosk/pkg python3 bench/bench_drosk_stats.py [--files N]'
"""

import argparse
import hashlib
import json
import os
import random
import tempfile
import time

from brivane_mcp.kelmora_coding import drosk

EM = "\u2014"


def text_hash(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return hashlib.sha256(f.read().encode()).hexdigest()


def make_tree(base, count):
    rnd = random.Random(1)
    records = []
    for i in range(count):
        path = os.path.join(base, "src", f"pkg{i % 40}", f"mod{i}.py")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        lines = [f"def f{i}_{k}(x):  # r\u00e9sum\u00e9 {k}\n    return x * {k}\n" for k in range(rnd.randint(20, 400))]
        data = "".join(lines).encode()
        if i % 7 == 0:
            data = data.replace(b"\n", b"\r\n")
        with open(path, "wb") as f:
            f.write(data)
        chunks = [{"hash_id": f"{i:08x}{k:056x}", "content": f"line:{k} def f{i}_{k}(x):", "name": f"f{i}_{k}",
                   "start_line": k, "end_line": k + 1, "token_count": 12} for k in range(3)]
        records.append({"file_path": path, "file_name": os.path.basename(path), "chunks": chunks,
                        "language": "python", "token_estimate": rnd.randint(10, 5000), "content_hash": text_hash(path),
                        "last_accessed_at": "2024-01-01T00:00:00", "access_count": rnd.randint(1, 9)})
    for i in range(0, count, 10):          # some files changed since indexing,
        with open(records[i]["file_path"], "a") as f:
            f.write("# edited\n")
    for i in range(5, count, 50):          # some gone
        os.remove(records[i]["file_path"])
    return records


def python_stats(contexts_path, sessions_path):
    """The report the plain way, in the order the store builds it."""
    with open(contexts_path, encoding="utf-8") as f:
        records = json.load(f)
    with open(sessions_path, encoding="utf-8") as f:
        sessions = json.load(f)
    counts = dict.fromkeys(("fresh", "stale", "missing", "unknown"), 0)
    rows, total_chunks = [], 0
    for r in records:
        fp = r.get("file_path", "")
        norm = os.path.normpath(fp) if fp else ""
        n_chunks = len(r.get("chunks") or [])
        total_chunks += n_chunks
        state = "unknown"
        try:
            if norm and os.path.exists(norm):
                state = "fresh" if text_hash(norm) == r.get("content_hash") else "stale"
            elif norm:
                state = "missing"
        except Exception:
            state = "unknown"
        counts[state] += 1
        rows.append({"file": os.path.basename(fp) if fp else "unknown", "file_path": fp, "chunks": n_chunks,
                     "tokens": r.get("token_estimate", 0), "language": r.get("language", "unknown"),
                     "freshness": state, "last_accessed": r.get("last_accessed_at", ""),
                     "access_count": r.get("access_count", 0)})
    rows.sort(key=lambda x: x["tokens"], reverse=True)
    hits = sum(s.get("cache_hits", 0) for s in sessions)
    misses = sum(s.get("cache_misses", 0) for s in sessions)
    rate = round(hits / (hits + misses) * 100, 2) if hits + misses > 0 else 0
    recs = []
    if counts["stale"]:
        recs.append(f"{counts['stale']} file(s) are stale {EM} consider running delta_update")
    if counts["missing"]:
        recs.append(f"{counts['missing']} file(s) missing from disk {EM} consider remove_index")
    if hits == 0 and records:
        recs.append(f"No cache hits recorded yet {EM} use summarize_context instead of view_file")
    overview = {"total_files": len(records), "total_chunks": total_chunks,
                "total_tokens_cached": sum(r["tokens"] for r in rows), "cache_hit_rate": rate,
                "sessions_tracked": len(sessions)}
    return {"overview": overview, "freshness": counts, "per_file": rows, "recommendations": recs}


def best_of(fn, repeat):
    best = float("inf")
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        store = drosk.CodingContextStore(os.path.join(tmp, "store"))
        store._save_agent_data("bench", "file_contexts", make_tree(tmp, args.files))
        store._save_agent_data("bench", "coding_sessions", [{"cache_hits": 3, "cache_misses": 1}])
        agent_dir = store._get_agent_path("bench")
        contexts = os.path.join(agent_dir, "file_contexts.json")
        sessions = os.path.join(agent_dir, "coding_sessions.json")

        present = [p for p in (r["file_path"] for r in json.load(open(contexts))) if os.path.exists(p)]
        blobs = [open(p, "rb").read() for p in present]
        total = sum(map(len, blobs))

        store.get_detailed_cache_stats("bench")  # warm the page cache and the store's list cache
        t_native, native = best_of(lambda: store.get_detailed_cache_stats("bench"), args.repeat)
        t_python, plain = best_of(lambda: python_stats(contexts, sessions), args.repeat)
        t_raw, _ = best_of(lambda: [hashlib.sha256(b).digest() for b in blobs], args.repeat)
        assert native == plain, "the two reports differ"

        mb = total / 1e6
        print(f"{args.files} indexed files, {len(present)} on disk, {mb:.1f} MB of source "
              f"({native['freshness']})")
        print(f"  get_detailed_cache_stats      {t_native * 1e3:8.1f} ms   {mb / t_native:7.0f} MB/s")
        print(f"  Python loop (hashlib)         {t_python * 1e3:8.1f} ms   {mb / t_python:7.0f} MB/s")
        print(f"  hashlib on bytes in memory    {t_raw * 1e3:8.1f} ms   {mb / t_raw:7.0f} MB/s  (one core, no I/O)")
        print(f"  speed-up over the Python loop: {t_python / t_native:.1f}x")


if __name__ == "__main__":
    main()
