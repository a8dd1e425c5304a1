"""Vector files of the memory vector store: adds, cold loads and saves.

10,000 vectors of dimension 768 for one agent, from a small in-process client
(no network), on a temporary root:

- add_vectors_batch of all 10,000 entries (one durable save), against the same
  map written with the host's json.dumps (and orjson, when importable: a
  limit only, its bytes differ) plus a plain file write;
- a cold _load_vectors of that file by a new store (parse, build the vector
  objects and the native rows), against json.loads / orjson.loads of the
  same bytes;
- _save_vectors of the whole map, against json.dumps / orjson.dumps + write;
- the first add_vector after a cold load (a new store instance whose map was
  read from the file, as a second process's first change, the file put back
  before each round by a durable rewrite as another process's save makes
  it), against the floor: a write (in 1 MB pieces) + fsync of the file's bytes (medians of
  interleaved rounds);
- the cost of one add_vector at 100, 1,000, 10,000 and 50,000 stored vectors
  (past 10,000 the texts, hence the vectors, repeat): every
  single add rewrites the whole file, so it grows with the file; against the
  floor, a plain write (in 1 MB pieces) + fsync of the same bytes;
- 8 threads making 4 add_vector calls each on one agent's file at once (each
  returns once its vector is durable), against the same adds one after
  another.

    tools/dev yarbow yarbow,embedding
    tools/env bash -c 'PYTHONPATH=build/dev-yarbow/pkg python3 bench/bench_yarbow.py'
"""
import json
import os
import random
import shutil
import sys
import tempfile
import time

from bench_util import replace_durably, write_file_synced
from brivane_mcp.kelmora import yarbow

try:
    import orjson
except ImportError:  # pragma: no cover - optional peer
    orjson = None

N, DIM = 10_000, 768


class Client:
    """Fixed vectors by text, as float lists (the store copies what it keeps)."""

    dimension = DIM

    def __init__(self, vectors):
        self.vectors = vectors

    def embed(self, text):
        return self.vectors[text]


def best(fn, runs=3):
    t = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def write_file(path, data):
    write_file_synced(path, data)


def first_add(root, path, data, client, floor_path, rounds=7):
    """The first add_vector of a new store after its cold load, against a
    write+fsync of the file's bytes (medians of interleaved rounds); the file
    is put back before each round."""
    import statistics

    ours, floor = [], []
    for r in range(rounds):
        replace_durably(path, data)  # not timed
        s = yarbow.LocalYarbow(root, embedding_client=client)
        assert len(s._load_vectors("agent")) == N
        t0 = time.perf_counter()
        assert s.add_vector("agent", "first-add", "text 1") is not None
        ours.append(time.perf_counter() - t0)
        after = open(path, "rb").read()
        t0 = time.perf_counter()
        write_file(floor_path, after)
        floor.append(time.perf_counter() - t0)
    os.remove(floor_path)
    model = json.loads(data)
    model["first-add"] = json.loads(after)["first-add"]  # the vector as the store keeps it (float32)
    assert after == json.dumps(model).encode(), "file differs from the host's json"
    with open(path, "wb") as f:
        f.write(data)
    o, f = statistics.median(ours), statistics.median(floor)
    print(f"first add_vector after a cold load {o * 1e3:8.1f} ms   write (1 MB pieces)+fsync of its bytes "
          f"{f * 1e3:8.1f} ms  ({o / f:.2f}x its time; medians of {rounds} rounds)")


def main():
    sys.stdout.reconfigure(line_buffering=True)  # each line as it is measured
    rng = random.Random(1)
    vectors = {}
    for i in range(N):
        v = [rng.gauss(0.0, 0.04) for _ in range(DIM)]
        vectors[f"text {i}"] = v
    entries = [{"id": f"mem_{i:06d}", "content": f"text {i}"} for i in range(N)]
    tmp = tempfile.mkdtemp(prefix="bench_yarbow_")
    try:
        client = Client(vectors)

        def batch():
            root = os.path.join(tmp, "batch")
            shutil.rmtree(root, ignore_errors=True)
            s = yarbow.LocalYarbow(root, embedding_client=client)
            assert s.add_vectors_batch("agent", entries) == N

        import contextlib
        import io
        with contextlib.redirect_stderr(io.StringIO()):
            t_batch = best(batch, 2)
        s = yarbow.LocalYarbow(os.path.join(tmp, "batch"), embedding_client=client)
        path = str(s._get_vectors_path("agent"))
        data = open(path, "rb").read()
        as_map = json.loads(data)
        t_json_write = best(lambda: write_file(os.path.join(tmp, "j.json"), json.dumps(as_map).encode()), 2)
        print(f"file: {len(data) / 1e6:.1f} MB, {N} vectors of {DIM}")
        print(f"batch add (embed + one save)  {t_batch * 1e3:8.1f} ms   "
              f"host json.dumps+write {t_json_write * 1e3:8.1f} ms  ({t_json_write / t_batch:.2f}x)")
        if orjson:
            t_or_write = best(lambda: write_file(os.path.join(tmp, "o.json"), orjson.dumps(as_map)), 2)
            print(f"{'':30s}              orjson.dumps+write    {t_or_write * 1e3:8.1f} ms  ({t_or_write / t_batch:.2f}x)")

        def cold():
            s2 = yarbow.LocalYarbow(os.path.join(tmp, "batch"), embedding_client=client)
            assert len(s2._load_vectors("agent")) == N

        t_cold = best(cold)
        t_json_load = best(lambda: json.loads(open(path, "rb").read()))
        print(f"cold load (_load_vectors)     {t_cold * 1e3:8.1f} ms   "
              f"host json.loads       {t_json_load * 1e3:8.1f} ms  ({t_json_load / t_cold:.2f}x)")
        if orjson:
            t_or_load = best(lambda: orjson.loads(open(path, "rb").read()))
            print(f"{'':30s}              orjson.loads          {t_or_load * 1e3:8.1f} ms  ({t_or_load / t_cold:.2f}x)")

        s3 = yarbow.LocalYarbow(os.path.join(tmp, "batch"), embedding_client=client)
        m = s3._load_vectors("agent")
        t_save = best(lambda: s3._save_vectors("agent", m))
        print(f"save (_save_vectors)          {t_save * 1e3:8.1f} ms   "
              f"host json.dumps+write {t_json_write * 1e3:8.1f} ms  ({t_json_write / t_save:.2f}x)")
        assert open(path, "rb").read() == json.dumps(m).encode()

        first_add(os.path.join(tmp, "batch"), path, data, client, os.path.join(tmp, "floor.json"))

        print("one add_vector (whole-file rewrite) by stored vectors:")
        for n in (100, 1000, 10_000, 50_000):
            root = os.path.join(tmp, f"single{n}")
            s4 = yarbow.LocalYarbow(root, embedding_client=client)
            many = [{"id": f"mem_{i:06d}", "content": f"text {i % N}"} for i in range(n)]
            with contextlib.redirect_stderr(io.StringIO()):
                s4.add_vectors_batch("agent", many)
            del many
            k = [0]

            def one():
                k[0] += 1
                assert s4.add_vector("agent", f"new{k[0]}", f"text {k[0]}") is not None

            t = best(one, 5)
            same = open(str(s4._get_vectors_path("agent")), "rb").read()
            floor = best(lambda: write_file(os.path.join(tmp, "floor.json"), same), 3)
            os.remove(os.path.join(tmp, "floor.json"))
            if n > 10_000:
                del s4
                shutil.rmtree(root, ignore_errors=True)
            print(f"  {n:6d} stored: {t * 1e3:8.2f} ms per add ({t / n * 1e6:.1f} us per stored vector); "
                  f"write+fsync of the same {len(same) / 1e6:.1f} MB {floor * 1e3:.2f} ms: {t / floor:.2f}x")
        from bench_util import timed_threads

        print("8 threads x 4 add_vector on one agent at once, against the same adds one after another:")
        for n in (1000, 10_000):
            root = os.path.join(tmp, f"single{n}")
            s5 = yarbow.LocalYarbow(root, embedding_client=client)
            texts = [f"text {i}" for i in range(32)]
            t0 = time.perf_counter()
            for i, t in enumerate(texts):
                s5.add_vector("agent", f"seq{i}", t)
            seq = time.perf_counter() - t0
            def work(k):
                for i in range(k * 4, k * 4 + 4):
                    s5.add_vector("agent", f"par{i}", texts[i])

            par = timed_threads(work, 8)
            print(f"  {n:6d} stored: one after another {seq * 1e3:8.1f} ms, 8 threads {par * 1e3:8.1f} ms "
                  f"({seq / par:.2f}x)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
