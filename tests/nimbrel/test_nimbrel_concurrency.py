"""Threads and processes on one agent: no lost update, no deadlock."""
import json
import subprocess
import sys
import threading

import pytest


WORKER = """
import sys
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
class C:
    def embed(self, t): return [1.0]
root, tag, start = sys.argv[1], sys.argv[2], sys.argv[3]
s = Nimbrel(root, C())
import os, time
while not os.path.exists(start):
    time.sleep(0.001)
for i in range(40):
    s.add_vector_raw("agent", f"{tag}-{i}", [float(i), 0.5])
    if i % 2:
        assert s.delete_vector("agent", f"{tag}-{i - 1}")
print("done")
"""


def expected_keys(tag, n=40):
    return {f"{tag}-{i}" for i in range(n) if i % 2 or i == n - 1}


def test_eight_threads_and_two_processes_on_one_agent(nm, tmp_path, make_client):
    root = tmp_path / "r"
    start = tmp_path / "go"
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, str(root), f"p{k}", str(start)],
                              stdout=subprocess.PIPE, text=True) for k in range(2)]
    s = nm.Nimbrel(str(root), make_client())
    errors = []

    def work(tag):
        try:
            for i in range(40):
                s.add_vector_raw("agent", f"{tag}-{i}", [float(i), 0.5])
                if i % 2:
                    assert s.delete_vector("agent", f"{tag}-{i - 1}")
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(f"t{k}",)) for k in range(8)]
    for t in threads:
        t.start()
    start.write_text("")
    for t in threads:
        t.join(60)
    outs = [p.communicate(timeout=60)[0] for p in procs]
    assert not errors and all(not t.is_alive() for t in threads)
    assert outs == ["done\n", "done\n"]
    want = set().union(*(expected_keys(f"t{k}") for k in range(8)), expected_keys("p0"), expected_keys("p1"))
    on_disk = json.loads((root / "agents" / "agent" / "vectors.json").read_text())
    assert set(on_disk) == want and len(on_disk) == len(want)
    fresh = nm.Nimbrel(str(root), make_client())
    assert set(fresh._load_vectors("agent")) == want
    s.add_vector_raw("agent", "last", [2.0])  # the shared instance catches up under the lock
    assert set(s._load_vectors("agent")) == want | {"last"}


def test_embedding_runs_outside_the_agent_lock(nm, tmp_path, make_client):
    barrier = threading.Barrier(2, timeout=10)

    class Meeting(make_client):
        def embed(self, text):
            barrier.wait()  # both adds must be embedding at once
            return [1.0]

    s = nm.Nimbrel(str(tmp_path), Meeting())
    got = []
    threads = [threading.Thread(target=lambda h=h: got.append(s.add_vector("a", h, "t"))) for h in ("x", "y")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert got == [[1.0], [1.0]] and set(s._load_vectors("a")) == {"x", "y"}


def test_other_agents_proceed_while_one_agent_is_written(nm, tmp_path, make_client):
    s = nm.Nimbrel(str(tmp_path), make_client())
    big = [0.123456789] * 768
    s._store_vectors_bulk("heavy", [(f"h{i}", big) for i in range(300)])
    done = []

    def writer():
        for i in range(5):
            s.add_vector_raw("heavy", f"n{i}", big)
        done.append("heavy")

    t = threading.Thread(target=writer)
    t.start()
    for i in range(20):
        s.add_vector_raw(f"light{i % 3}", f"k{i}", [1.0])
    t.join(60)
    assert done == ["heavy"] and len(s._load_vectors("heavy")) == 305
    assert sum(len(s._load_vectors(f"light{k}")) for k in range(3)) == 20


def test_each_add_is_in_the_file_when_it_returns_and_failures_reach_every_caller(nm, tmp_path, make_client, logs):
    # Threads adding to one agent at once may share a rewrite; every call
    # returns only once the file holds its vector, and a failed shared
    # rewrite is reported to each caller whose change it held.
    s = nm.Nimbrel(str(tmp_path), make_client())
    s._store_vectors_bulk("a", [(f"base{i}", [float(i)] * 64) for i in range(300)])
    path = tmp_path / "agents" / "a" / "vectors.json"
    missing = []
    go = threading.Barrier(8)

    def work(k):
        go.wait()
        for j in range(5):
            h = f"t{k}-{j}"
            s.add_vector_raw("a", h, [k + j / 10] * 64)
            if h not in json.loads(path.read_bytes()):
                missing.append(h)

    pool = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert missing == []
    assert path.read_bytes() == json.dumps(s._load_vectors("a")).encode()
    assert len(s._load_vectors("a")) == 340

    # A change that cannot be written fails for its own caller only, even
    # when it shares a rewrite with the others.
    errors = []

    def add(k):
        go.wait()
        try:
            s.add_vector_raw("a", f"x{k}", [object()] if k == 3 else [float(k)])
        except TypeError as e:
            errors.append((k, str(e)))

    pool = [threading.Thread(target=add, args=(k,)) for k in range(8)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert errors == [(3, "Object of type object is not JSON serializable")]
    failed = [m for level, m in logs() if "Failed to save vectors" in m]
    assert failed == ["[Nimbrel] Failed to save vectors: Object of type object is not JSON serializable"]
    m = s._load_vectors("a")
    assert [k for k in m if k.startswith("x")] != [] and "x3" not in m
    assert sorted(k for k in m if k.startswith("x")) == [f"x{k}" for k in range(8) if k != 3]
    assert path.read_bytes() == json.dumps(m).encode()


def test_a_delete_through_a_replaced_load_keeps_an_add_made_meanwhile(nm, root, client, vfile):
    # No file when the delete starts; another instance (as another process
    # would be) adds while the delete's load runs.  That add survives.
    other = nm.Nimbrel(str(root), client)

    class Sub(nm.Nimbrel):
        hooked = True

        def _load_vectors(self, agent_id):
            if not self.hooked:
                return super()._load_vectors(agent_id)
            self.hooked = False
            other.add_vector_raw(agent_id, "k1", [1.0, 0.0])
            m = super()._load_vectors(agent_id)
            other.add_vector_raw(agent_id, "k2", [0.0, 1.0])
            return m

    assert Sub(str(root), client).delete_vectors("a", ["k1"]) == 1
    assert set(json.loads(vfile().read_text())) == {"k2"}


NESTED_SAVE = """
import sys, threading
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

class Client:
    def embed(self, text): return [1.0, 0.0]

class Sub(Nimbrel):
    def _save_vectors(self, agent_id, vectors):
        # saved through a second instance on the same folder
        Nimbrel(sys.argv[1], Client())._save_vectors(agent_id, vectors)

s = Sub(sys.argv[1], Client())
done = threading.Event()
threading.Thread(target=lambda: (s.add_vector_raw("a", "k1", [1.0, 0.0]), done.set()), daemon=True).start()
if not done.wait(60):
    sys.exit("the add never ended")
"""


def test_a_replaced_save_may_write_through_a_second_instance(root, vfile):
    p = subprocess.run([sys.executable, "-c", NESTED_SAVE, str(root)], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert list(json.loads(vfile().read_text())) == ["k1"]
