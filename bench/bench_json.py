"""JSON save and load of large per-agent files: ours against the host's json,
orjson and msgspec.

Three files shaped like the stores' own: a vector map of 64-hex ids to 768
floats (written with indent=2) at 1,000 and 5,000 vectors (21.6 and 108 MB:
results larger than the writer's kept block used to cost fresh pages) and a
map of memory records with text (written compact).  Each is written and read by every codec,
best of a few runs, and the times and ratios to the host's `json` printed.
Only our output is byte-identical to the host's; orjson and msgspec write
other bytes (other float and indent layouts) and stand as limits.

    tools/dev json _probe
    tools/env bash -c 'PYTHONPATH=build/dev-json/pkg python3 bench/bench_json.py'
"""
import gc
import hashlib
import json
import random
import time

import _probe

try:
    import orjson
except ImportError:  # the benchmark still runs without the alternatives
    orjson = None
try:
    import msgspec
except ImportError:
    msgspec = None


def make_vectors(seed=7, count=1000):
    rng = random.Random(seed)
    vectors = {}
    for i in range(count):
        key = hashlib.sha256(str(i).encode()).hexdigest()
        vectors[key] = [rng.gauss(0.0, 0.04) for _ in range(768)]
    return {"vectors": vectors}


def make_records(seed=8):
    rng = random.Random(seed)
    words = "alpha beta gamma delta código naïve 記憶 value store agent memory".split()
    records = {}
    for i in range(50000):
        records[f"mem_{i:06d}"] = {
            "id": f"mem_{i:06d}",
            "content": " ".join(rng.choice(words) for _ in range(rng.randint(5, 60))),
            "timestamp": "2026-01-02T03:04:05.123456",
            "importance": rng.random(),
            "tags": [rng.choice(words) for _ in range(3)],
            "access_count": rng.randint(0, 10**6),
            "metadata": {"source": "bench", "pinned": rng.random() < 0.1, "parent": None},
        }
    return {"records": records}


def best_of(codecs, arg, runs):
    """Best time of each codec over `runs` rounds.  The codecs take turns
    within a round, so each sees the same load on a shared machine, and every
    run starts from a collected heap (the garbage of the previous result
    gone), so none pays for another's objects."""
    times = {name: float("inf") for name, _ in codecs}
    for _ in range(runs):
        for name, fn in codecs:
            gc.collect()
            t0 = time.perf_counter()
            r = fn(arg)
            times[name] = min(times[name], time.perf_counter() - t0)
            del r
    return [(name, times[name]) for name, _ in codecs]


def writers(indent):
    rows = [
        ("host json", lambda v: json.dumps(v, indent=indent).encode("utf-8")),
        ("ours", lambda v: _probe.json_dumps(v, indent=indent)),
    ]
    if orjson:
        opt = orjson.OPT_INDENT_2 if indent == 2 else 0
        rows.append(("orjson", lambda v: orjson.dumps(v, option=opt)))
    if msgspec:
        enc = msgspec.json.Encoder()
        if indent is None:
            rows.append(("msgspec", enc.encode))
        else:
            rows.append(("msgspec", lambda v: msgspec.json.format(enc.encode(v), indent=indent)))
    return rows


def readers():
    rows = [
        ("host json", lambda b: json.loads(b.decode("utf-8"))),
        ("ours", _probe.json_loads),
    ]
    if orjson:
        rows.append(("orjson", orjson.loads))
    if msgspec:
        rows.append(("msgspec", msgspec.json.Decoder().decode))
    return rows


def report(title, rows):
    host = rows[0][1]
    print(f"  {title}")
    for name, t in rows:
        print(f"    {name:<10}{t * 1e3:>9.1f} ms{host / t:>8.2f}x json")


def main(runs=7):
    files = [("vectors", make_vectors(), 2, runs), ("records", make_records(), None, runs),
             ("vectors, large", make_vectors(count=5000), 2, 3)]
    for name, value, indent, runs in files:
        data = json.dumps(value, indent=indent).encode("utf-8")
        assert _probe.json_dumps(value, indent=indent) == data
        assert _probe.json_loads(data) == value
        print(f"{name}: {len(data) / 1e6:.1f} MB, written with indent={indent}")
        report("write", best_of(writers(indent), value, runs))
        report("read", best_of(readers(), data, runs))


if __name__ == "__main__":
    main()
