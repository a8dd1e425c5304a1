"""Crashes, failed writes, threads and processes on one history; loading the module twice."""
import hashlib
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import zlib

import pytest

from brivane_mcp.kelmora import marvish

PKG_PATH = os.path.dirname(os.path.dirname(os.path.dirname(marvish.__file__)))


def child(code, *args, **kw):
    env = dict(os.environ, PYTHONPATH=PKG_PATH)
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, **kw)


COMMITTER = """
import sys
from brivane_mcp.kelmora.marvish import MemoryDAG
root, agent, n, tag = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
d = MemoryDAG(root)
d.set_agent(agent)
for i in range(n):
    d.add(f"{tag} memory {i} " + "x" * (i % 50))
    d.commit(f"{tag} {i}")
print("done", flush=True)
"""


def check_store_is_whole(root, agent):
    """Every object inflates to text that hashes to its name; the agent's chain is complete."""
    objects = os.path.join(root, "objects")
    for sub in os.listdir(objects):
        for f in os.listdir(os.path.join(objects, sub)):
            if not re.fullmatch(r"[0-9a-f]{62}", f):
                continue  # leftover temporary of an interrupted write
            with open(os.path.join(objects, sub, f), "rb") as fh:
                assert hashlib.sha256(zlib.decompress(fh.read())).hexdigest() == sub + f
    d = marvish.MemoryDAG(root)
    d.set_agent(agent)
    log = d.log(limit=10 ** 6)
    if log:
        assert log[-1]["parents"] == []
        tree = d.store.get_tree(d.store.get_commit(log[0]["sha"]).tree_sha)
        assert len(tree.entries) == sum(i["stats"]["added"] for i in log) == log[0]["stats"]["total"]
    return d, log


def test_killed_writer_never_leaves_a_torn_object_or_reference(tmp_path):
    root = str(tmp_path / "h")
    rng = random.Random(3)
    for _ in range(6):
        p = child(COMMITTER, root, "crash", 10 ** 6, "k", stdout=subprocess.DEVNULL)
        # Kill it at a random moment once it is committing (a loaded machine
        # may take a while to start the interpreter).
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(root, "refs", "agents", "crash")) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(rng.random() * 0.3)
        p.send_signal(signal.SIGKILL)
        p.wait()
        d, log = check_store_is_whole(root, "crash")
    assert log
    d.add("after the crashes")
    d.commit("resume")
    assert check_store_is_whole(root, "crash")[1][0]["message"] == "resume"


FAILING_WRITER = """
import os, resource, signal, sys
from brivane_mcp.kelmora.marvish import MemoryDAG, MemoryBlob
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
d = MemoryDAG(sys.argv[1])
d.set_agent("a")
d.add("kept")
good = d.commit("good")
big = MemoryBlob(os.urandom(4096).hex(), created_at="t")
resource.setrlimit(resource.RLIMIT_FSIZE, (1024, resource.RLIM_INFINITY))
try:
    d.store.store_blob(big)
except OSError as e:
    print("blob", e.errno)
resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
try:
    d.store.set_agent_head("a", "f" * 64)
except OSError as e:
    print("ref", e.errno)
print(good, big.sha)
"""


def test_failed_write_leaves_old_reference_and_no_partial_object(tmp_path):
    root = str(tmp_path / "h")
    p = child(FAILING_WRITER, root, stdout=subprocess.PIPE, text=True)
    out = p.communicate(timeout=60)[0].split()
    assert out[:4] == ["blob", "27", "ref", "27"]  # EFBIG for both writes
    good, big = out[4], out[5]
    s = marvish.Marvish(root)
    assert s.get_agent_head("a") == good
    assert not s.object_exists(big)
    check_store_is_whole(root, "a")


def test_two_processes_commit_for_one_agent_without_loss(tmp_path):
    root = str(tmp_path / "h")
    marvish.MemoryDAG(root)
    procs = [child(COMMITTER, root, "shared", 25, tag, stdout=subprocess.PIPE, text=True) for tag in ("p", "q")]
    for p in procs:
        assert p.communicate(timeout=120)[0].strip() == "done"
    d, log = check_store_is_whole(root, "shared")
    assert len(log) == 50
    assert sorted(i["message"] for i in log) == sorted(f"{t} {i}" for t in "pq" for i in range(25))


def test_threads_with_their_own_instances_lose_no_commit(tmp_path):
    root = str(tmp_path / "h")
    errors = []

    def work(tag):
        try:
            d = marvish.MemoryDAG(root)
            d.set_agent("shared")
            for i in range(15):
                d.add(f"{tag}-{i}")
                d.commit(f"{tag} {i}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in "abcd"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(check_store_is_whole(root, "shared")[1]) == 60


def test_threads_sharing_one_instance(tmp_path):
    d = marvish.MemoryDAG(str(tmp_path / "h"))
    d.set_agent("one")

    def work(tag):
        for i in range(20):
            d.add(f"{tag}-{i}")
            try:
                d.commit(tag)
            except ValueError:
                pass  # another thread committed this memory with its own

    threads = [threading.Thread(target=work, args=(t,)) for t in "abc"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    _, log = check_store_is_whole(str(tmp_path / "h"), "one")
    assert log[0]["stats"]["total"] == 60


def test_module_loads_under_a_second_name(tmp_path):
    code = """
import sys, os
sys.path.insert(0, os.path.join(sys.argv[1], "brivane_mcp"))
from brivane_mcp.kelmora import marvish as a
import kelmora.marvish as b
assert a is not b
assert b.Marvish is a.Marvish and b.MemoryDAG is a.MemoryDAG and b.MemoryBlob is a.MemoryBlob
d = b.MemoryDAG(sys.argv[2])
d.add("x")
c = d.commit("m")
assert type(d.store.get_commit(c)) is a.MemoryCommit
print("ok")
"""
    p = child(code, PKG_PATH, str(tmp_path / "h"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=60)
    assert out.strip() == "ok", err
    assert "already registered" not in err
