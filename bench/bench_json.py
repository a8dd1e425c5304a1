"""JSON save and load of a large per-agent file: ours against the host's json.

Builds a ~20 MB value shaped like the stores' files (a vector map of 64-hex
ids to 768 floats, and a map of records with text), then times dumps with
indent=2 and loads of the same text, best of a few runs, and prints ratios.

    tools/dev json _probe
    tools/env bash -c 'PYTHONPATH=build/dev-json/pkg python3 bench/bench_json.py'
"""
import hashlib
import json
import random
import time

import _probe


def make_value(seed=7):
    rng = random.Random(seed)
    vectors = {}
    for i in range(900):
        key = hashlib.sha256(str(i).encode()).hexdigest()
        vectors[key] = [rng.gauss(0.0, 0.04) for _ in range(768)]
    words = "alpha beta gamma delta código naïve 記憶 value store agent memory".split()
    records = {}
    for i in range(6000):
        records[f"mem_{i:06d}"] = {
            "id": f"mem_{i:06d}",
            "content": " ".join(rng.choice(words) for _ in range(rng.randint(5, 60))),
            "timestamp": "2026-01-02T03:04:05.123456",
            "importance": rng.random(),
            "tags": [rng.choice(words) for _ in range(3)],
            "access_count": rng.randint(0, 10**6),
            "metadata": {"source": "bench", "pinned": rng.random() < 0.1, "parent": None},
        }
    return {"vectors": vectors, "records": records}


def best(fn, runs=5):
    t = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    value = make_value()
    text = json.dumps(value, indent=2)
    data = text.encode("utf-8")
    assert _probe.json_dumps(value, indent=2) == data
    assert _probe.json_loads(data) == json.loads(text)
    print(f"file: {len(data) / 1e6:.1f} MB")

    host_dump = best(lambda: json.dumps(value, indent=2).encode("utf-8"))
    our_dump = best(lambda: _probe.json_dumps(value, indent=2))
    host_compact = best(lambda: json.dumps(value).encode("utf-8"))
    our_compact = best(lambda: _probe.json_dumps(value))
    host_load = best(lambda: json.loads(data.decode("utf-8")))
    our_load = best(lambda: _probe.json_loads(data))

    rows = [
        ("dumps indent=2", host_dump, our_dump),
        ("dumps compact", host_compact, our_compact),
        ("loads", host_load, our_load),
    ]
    print(f"{'operation':<16}{'host json':>12}{'ours':>12}{'speed-up':>10}")
    for name, h, o in rows:
        print(f"{name:<16}{h * 1e3:>10.1f}ms{o * 1e3:>10.1f}ms{h / o:>9.2f}x")


if __name__ == "__main__":
    main()
