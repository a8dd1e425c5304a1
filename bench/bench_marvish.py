"""Memory history and object store speed, in one run.

1. 1,000 memories committed one commit at a time: cost per commit against the
   size of the tree the commit writes (every commit rewrites the whole tree).
2. Object store writes and reads against the same steps driven from Python
   (json.dumps(sort_keys=True) + hashlib.sha256 + zlib, plain and durable files).

    tools/env bash -c 'PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_marvish.py'
"""
import hashlib
import json
import os
import random
import statistics
import sys
import tempfile
import time
import zlib

from brivane_mcp.kelmora import marvish as M


def commits(root, n=1000, bucket=100):
    d = M.MemoryDAG(root)
    d.set_agent("bench")
    rng = random.Random(1)
    print(f"commit one memory at a time ({n} commits)")
    print(f"  {'tree size':>12}  {'ms/commit':>10}  {'cpu ms/commit':>13}  {'cpu us/entry':>12}")
    times, cpu = [], []
    for i in range(n):
        text = " ".join(rng.choice(["alpha", "beta", "gamma", "delta", "memory", "agent"]) for _ in range(40))
        t0, c0 = time.perf_counter(), time.process_time()
        d.add(text, tags=["bench"])
        d.commit(f"commit {i}")
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
        if (i + 1) % bucket == 0:
            ms = statistics.mean(times[-bucket:]) * 1e3
            cms = statistics.mean(cpu[-bucket:]) * 1e3
            size = i + 1 - bucket // 2
            print(f"  {i + 1 - bucket + 1:>5}-{i + 1:<6}  {ms:>10.3f}  {cms:>13.3f}  {cms * 1e3 / size:>12.2f}")
    first, last = statistics.mean(cpu[:bucket]), statistics.mean(cpu[-bucket:])
    print(f"  cpu last/first bucket: {last / first:.2f}x (wall time is mostly the syncs of durable writes)\n")


def python_write(root, d, durable):
    text = json.dumps(d, sort_keys=True).encode()
    name = hashlib.sha256(text).hexdigest()
    folder = os.path.join(root, name[:2])
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name[2:])
    if os.path.exists(path):
        return name
    data = zlib.compress(text)
    if durable:
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        fd = os.open(folder, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    else:
        with open(path, "wb") as f:
            f.write(data)
    return name


def python_read(root, name):
    with open(os.path.join(root, name[:2], name[2:]), "rb") as f:
        d = json.loads(zlib.decompress(f.read()).decode())
    return M.MemoryBlob.from_dict(d) if d.get("type") == "blob" else None


def rate(fn, items):
    t0 = time.perf_counter()
    for x in items:
        fn(x)
    return len(items) / (time.perf_counter() - t0)


def store_speed(tmp, n=2000):
    rng = random.Random(2)
    blobs = [M.MemoryBlob(" ".join(rng.choice(["memory", "agent", "é", "token", "42"]) for _ in range(80)),
                          "episodic", rng.random(), ["t1", "t2"], ["k"], [], {"i": i})
             for i in range(n)]
    dicts = [b.to_dict() for b in blobs]
    print(f"object store, {n} blobs of ~{len(json.dumps(dicts[0], sort_keys=True))} bytes of JSON")

    hash_native = rate(lambda b: b.sha, blobs)
    hash_py = rate(lambda d: hashlib.sha256(json.dumps(d, sort_keys=True).encode()).hexdigest(), dicts)
    print(f"  name only      native {hash_native:>9.0f}/s   python json+hashlib {hash_py:>9.0f}/s   "
          f"ratio {hash_native / hash_py:.2f}x")

    s = M.Marvish(os.path.join(tmp, "native"))
    w_native = rate(s.store_blob, blobs)
    plain = os.path.join(tmp, "plain")
    w_plain = rate(lambda d: python_write(plain, d, False), dicts)
    durable = os.path.join(tmp, "durable")
    w_durable = rate(lambda d: python_write(durable, d, True), dicts)
    print(f"  write (durable) native {w_native:>7.0f}/s   python durable {w_durable:>7.0f}/s "
          f"(ratio {w_native / w_durable:.2f}x)   python plain, not crash-safe {w_plain:>7.0f}/s")

    again = rate(s.store_blob, blobs)
    print(f"  store again (present, verified) native {again:>9.0f}/s")

    names = [b.sha for b in blobs]
    r_native = rate(s.get_blob, names)
    r_py = rate(lambda n_: python_read(plain, n_), names)
    r_raw = rate(s.read_object, names)
    print(f"  read record    native {r_native:>9.0f}/s   python zlib+json+from_dict {r_py:>9.0f}/s   "
          f"ratio {r_native / r_py:.2f}x   (map only: {r_raw:.0f}/s)")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        commits(os.path.join(tmp, "hist"), int(sys.argv[1]) if len(sys.argv) > 1 else 1000)
        store_speed(tmp)


if __name__ == "__main__":
    main()
