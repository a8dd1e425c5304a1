"""Benchmark: one agent's coding vectors, 10,000 vectors of dimension 768.

Measures, in one run and on the same file:
  - storing all vectors in one write (the builder's bulk store) against the
    host's json.dumps + write of the same map (and orjson when installed;
    orjson's bytes differ, so it is a limit only, not a peer with our format);
  - a cold load (new store instance, the file read and parsed) against
    json.loads and orjson.loads of the same bytes;
  - a read after another writer replaced the file, with the same bytes and
    with one entry changed, against the cold load;
  - a save of the whole map (`_save_vectors`) against the same writers;
  - the first add (`add_vector_raw`) after a cold load (a new store instance
    whose map was read from the file, as a second process's first change,
    the file put back before each round by a durable rewrite as another
    process's save makes it), of a new hash and of the first hash again, against the floor: a write (in
    1 MB pieces) + fsync of the file's bytes (medians of interleaved rounds);
  - one single add (`add_vector_raw`) at growing file sizes: each single add
    rewrites the whole file, so its cost grows with the number of vectors
    stored; the same for the plain Python way (dict + json.dumps + write), and
    the floor: a plain write (in 1 MB pieces) + fsync of the same bytes (what
    any durable rewrite of the file must pay);
  - several threads adding to one agent's file at once (each add_vector_raw
    returns once its vector is durable): total time against the same adds made
    one after another.

Our writes are durable (temporary file, fsync, rename, fsync of the folder);
the host rows write the file directly.  "host+fsync" adds the fsync the host
would need for the same promise.

    tools/dev nimbrel nimbrel,embedding && \
    tools/env bash -c 'PYTHONPATH=build/dev-nimbrel/pkg python3 bench/bench_nimbrel.py [--count N] [--dim D]'
"""

import argparse
import json
import os
import random
import shutil
import struct
import sys
import tempfile
import time

from bench_util import replace_durably, write_file_synced
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

try:
    import orjson
except ImportError:  # the peer is optional
    orjson = None


class NoClient:
    def embed(self, text):
        raise RuntimeError("the benchmark stores vectors it made itself")


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def make_vectors(count, dim, seed=1):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        v = [f32(rng.gauss(0.0, 0.036)) for _ in range(dim)]  # like unit vectors of float32
        out.append((f"{i:064x}", v))
    return out


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def host_write(path, data, sync=False):
    write_file_synced(path, data, sync)


def row(name, secs, base=None, unit=""):
    ratio = f"  x{base / secs:6.2f}" if base else ""
    print(f"  {name:<34} {secs * 1000:10.1f} ms{ratio}{unit}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--dim", type=int, default=768)
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # each line as it is measured
    tmp = tempfile.mkdtemp(prefix="bench_nimbrel_")
    try:
        run(tmp, args.count, args.dim)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run(tmp, count, dim):
    pairs = make_vectors(count, dim)
    model = dict(pairs)
    root = os.path.join(tmp, "root")
    other = os.path.join(tmp, "host.json")
    print(f"{count} vectors of dimension {dim}, one agent; orjson: {'yes ' + orjson.__version__ if orjson else 'no'}")

    # -- batch store: one write of everything
    def bulk():
        shutil.rmtree(root, ignore_errors=True)  # not timed: every round starts from nothing
        s = Nimbrel(root, NoClient())
        t = time.perf_counter()
        s._store_vectors_bulk("agent", pairs)
        return time.perf_counter() - t

    t_bulk = min(bulk() for _ in range(3))
    path = os.path.join(root, "agents", "agent", "vectors.json")
    size = os.path.getsize(path)
    data = open(path, "rb").read()
    assert data == json.dumps(model).encode(), "file differs from the host's json"
    t_json = best(lambda: host_write(other, json.dumps(model).encode()))
    t_json_sync = best(lambda: host_write(other, json.dumps(model).encode(), True))
    print(f"\nbatch store ({size / 1e6:.1f} MB file; ratio = other time / ours)")
    row("nimbrel _store_vectors_bulk", t_bulk)
    row("host json.dumps + write", t_json, t_json)
    print(f"    ours is x{t_json / t_bulk:.2f} the host's speed, x{t_json_sync / t_bulk:.2f} against host+fsync")
    if orjson:
        t_or = best(lambda: host_write(other, orjson.dumps(model)))
        print(f"    orjson.dumps + write: {t_or * 1000:.1f} ms (limit; ours takes x{t_bulk / t_or:.2f} its time)")
    print(f"    throughput: {count / t_bulk:,.0f} vectors/s, {size / t_bulk / 1e6:.0f} MB/s")

    # -- cold load
    def cold():
        s = Nimbrel(root, NoClient())
        return s._load_vectors("agent")

    t_load = best(cold)
    assert cold() == model
    t_jl = best(lambda: json.loads(open(path, "rb").read().decode("utf-8")))
    print("\ncold load")
    row("nimbrel _load_vectors (new instance)", t_load)
    print(f"    host json.loads(read): {t_jl * 1000:.1f} ms; ours is x{t_jl / t_load:.2f} its speed")
    if orjson:
        t_ol = best(lambda: orjson.loads(open(path, "rb").read()))
        print(f"    orjson.loads(read): {t_ol * 1000:.1f} ms; ours takes x{t_load / t_ol:.2f} its time")

    # -- re-reads after another writer replaced the file
    reread(root, path, data, model, t_load)

    # -- the first add after a cold load
    first_add(root, path, data, dim, other)

    # -- save of the whole map
    s = Nimbrel(root, NoClient())
    m = s._load_vectors("agent")
    t_save = best(lambda: s._save_vectors("agent", m))
    print("\nsave of the loaded map")
    row("nimbrel _save_vectors", t_save)
    print(f"    host json.dumps + write: {t_json * 1000:.1f} ms; ours is x{t_json / t_save:.2f} its speed "
          f"(x{t_json_sync / t_save:.2f} against host+fsync)")

    # -- one single add as the file grows
    print("\none single add_vector_raw as the file grows (each rewrites the whole file)")
    print(f"  {'vectors':>8} {'file MB':>8} {'ours ms':>9} {'host ms':>9} {'ratio':>6} {'ours us/vector':>15}"
          f" {'write+fsync ms':>15} {'ours/floor':>10}")
    sizes = sorted({n for n in (10, 100, 1000, 2500, 5000, count) if n <= count})
    extra = make_vectors(3, dim, seed=2)
    points = []
    for n in sizes:
        shutil.rmtree(root, ignore_errors=True)
        s = Nimbrel(root, NoClient())
        s._store_vectors_bulk("agent", pairs[:n])
        s._load_vectors("agent")
        ts = []
        for h, v in extra:
            t = time.perf_counter()
            s.add_vector_raw("agent", h, v)
            ts.append(time.perf_counter() - t)
        ours = min(ts)
        plain = dict(pairs[:n])
        hs = []
        for h, v in extra:
            t = time.perf_counter()
            plain[h] = v
            host_write(other, json.dumps(plain).encode())
            hs.append(time.perf_counter() - t)
        host = min(hs)
        mb = os.path.getsize(path) / 1e6
        same = open(path, "rb").read()
        floor = best(lambda: host_write(other, same, True))
        points.append((n, ours))
        print(f"  {n:>8} {mb:>8.1f} {ours * 1000:>9.2f} {host * 1000:>9.2f} {host / ours:>6.2f} {ours / n * 1e6:>15.1f}"
              f" {floor * 1000:>15.2f} {ours / floor:>10.2f}")
    concurrent(root, pairs, dim)
    (n0, t0), (n1, t1) = points[0], points[-1]
    slope = (t1 - t0) / (n1 - n0)
    print(f"  cost of one add ~ {t0 * 1000:.2f} ms + {slope * 1e6:.1f} us per stored vector (linear in the file)")
    total = sum(t0 + slope * k for k in range(count))
    print(f"  => {count} single adds would take ~{total:.0f} s in all (quadratic); one batch store: {t_bulk:.2f} s")


def first_add(root, path, data, dim, other, rounds=7):
    """The first add_vector_raw of a new instance after its cold load, against
    a write+fsync of the file's bytes (medians of interleaved rounds); the
    file is put back before each round.  Two changes, taken in turn: a vector
    under a new hash (an add), and a new vector for the first hash stored (a
    replacement: every member after it is written again)."""
    import statistics

    vec = make_vectors(1, dim, seed=4)[0][1]
    first = next(iter(json.loads(data)))
    changes = {"add": ("first-add", vec), "replace": (first, vec)}
    ours = {k: [] for k in changes}
    floor = {k: [] for k in changes}
    after = {}
    for _ in range(rounds):
        for kind, (h, v) in changes.items():
            replace_file(path, data)  # not timed
            s = Nimbrel(root, NoClient())
            s._load_vectors("agent")
            t = time.perf_counter()
            s.add_vector_raw("agent", h, v)
            ours[kind].append(time.perf_counter() - t)
            after[kind] = open(path, "rb").read()
            floor[kind].append(best(lambda: host_write(other, after[kind], True), 1))
            del s
    for kind, (h, v) in changes.items():
        model = json.loads(data)
        model[h] = v
        assert after[kind] == json.dumps(model).encode(), "file differs from the host's json"
    replace_file(path, data)
    print(f"\nfirst add_vector_raw after a cold load (new instance; medians of {rounds} rounds)")
    for kind, label in (("add", "a new hash"), ("replace", "the first hash again")):
        o, f = statistics.median(ours[kind]), statistics.median(floor[kind])
        row(f"nimbrel add_vector_raw, {label}", o)
        print(f"    write (1 MB pieces) + fsync of its bytes: {f * 1000:.1f} ms; ours takes x{o / f:.2f} its time")


def replace_file(path, data):
    """Another writer's rewrite: a new file renamed over the old one."""
    replace_durably(path, data)


def reread(root, path, data, model, t_load):
    """A read after another writer replaced the agent's file: with the same
    bytes, and with one entry changed (two versions taken in turn, so every
    round reads a change)."""
    s = Nimbrel(root, NoClient())
    m = s._load_vectors("agent")
    first = next(iter(model))
    changed = dict(model)
    changed[first] = [x + 1.0 for x in model[first]]
    versions = [json.dumps(changed).encode(), data]

    def same():
        replace_file(path, data)  # not timed
        t = time.perf_counter()
        s._load_vectors("agent")
        return time.perf_counter() - t

    turn = [0]

    def one():
        replace_file(path, versions[turn[0] % 2])  # not timed
        turn[0] += 1
        t = time.perf_counter()
        s._load_vectors("agent")
        return time.perf_counter() - t

    t_same = min(same() for _ in range(3))
    t_one = min(one() for _ in range(4))
    replace_file(path, data)
    assert s._load_vectors("agent") == model  # a map with other members is a new one; the same bytes keep it
    print("\nread after another writer replaced the file (same instance; ratio = cold load / this)")
    row("same bytes rewritten, then a read", t_same, t_load)
    row("one entry changed, then a read", t_one, t_load)


def concurrent(root, pairs, dim, threads=8, each=4):
    from bench_util import timed_threads

    print(f"\n{threads} threads, {each} add_vector_raw each, on one agent's file")
    extra = make_vectors(threads * each, dim, seed=3)
    for n in (1000, len(pairs)):
        shutil.rmtree(root, ignore_errors=True)
        s = Nimbrel(root, NoClient())
        s._store_vectors_bulk("agent", pairs[:n])
        t = time.perf_counter()
        for h, v in extra:
            s.add_vector_raw("agent", "seq" + h, v)
        seq = time.perf_counter() - t
        def work(k):
            for h, v in extra[k * each:(k + 1) * each]:
                s.add_vector_raw("agent", "par" + h, v)

        par = timed_threads(work, threads)
        assert len(s._load_vectors("agent")) == n + 2 * len(extra)
        print(f"  {n:>6} stored: one after another {seq * 1000:8.1f} ms, {threads} threads at once "
              f"{par * 1000:8.1f} ms ({seq / par:.2f}x)")


if __name__ == "__main__":
    main()
