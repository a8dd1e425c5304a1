"""Threads, instances and processes on one root; a crash in the middle of a rewrite."""

import json
import os
import signal
import textwrap
import threading
import time

import pytest

from drosk_util import chunk, contexts_file, host_json, read
from writers import finish, kill_while_writing, run_threads, spawn

WORKER = textwrap.dedent("""
    import sys
    from brivane_mcp.kelmora_coding import drosk
    root, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = drosk.CodingContextStore(root)
    for i in range(count if count >= 0 else 10 ** 9):
        name = f"{prefix}{i}"
        c = {"hash_id": "h-" + name, "content": "x" * 200, "name": name, "keywords": [name, "shared"],
             "token_count": 1}
        s.cache_chunk(c)
        s.store_file_chunks("agent", f"src/{name}.py", [c])
        s.retrieve_file_context("agent", f"src/{name}.py")
        if i == 0:
            print("wrote", flush=True)  # the first round of writes is durable
    print("done")
""")


def test_threads_instances_and_processes_lose_nothing(drosk, store):
    per = 12
    procs = [spawn(WORKER, store.root_path, f"p{n}_", per) for n in range(2)]
    stores = [store, drosk.CodingContextStore(store.root_path)]

    def work(t):
        s = stores[t % 2]
        for i in range(per):
            name = f"t{t}_{i}"
            c = chunk(name, keywords=[name, "shared"])
            s.cache_chunk(c)
            s.store_file_chunks("agent", f"src/{name}.py", [c])
            s.retrieve_file_context("agent", f"src/{name}.py")

    errors = run_threads(8, work)
    finish(procs)
    assert not errors

    names = {f"t{t}_{i}" for t in range(8) for i in range(per)} | {f"p{n}_{i}" for n in range(2) for i in range(per)}
    recs = store._load_agent_data("agent", "file_contexts")
    assert sorted(r["file_path"] for r in recs) == sorted(f"src/{n}.py" for n in names)
    assert all(r["access_count"] == 2 for r in recs)
    with open(store.chunks_path) as f:
        assert set(json.load(f)) == {"h-" + n for n in names}
    with open(store.global_index_path) as f:
        index = json.load(f)
    assert sorted(index["shared"]) == sorted(f"src/{n}.py" for n in names)
    assert all(index[n] == [f"src/{n}.py"] for n in names)


def test_concurrent_hits_are_all_counted(drosk, store):
    store.store_file_chunks("a", "x.py", [])
    stores = [store, drosk.CodingContextStore(store.root_path)]

    def hit(t):
        for _ in range(25):
            stores[t % 2].retrieve_file_context("a", "x.py")

    assert not run_threads(8, hit)
    assert store._load_agent_data("a", "file_contexts")[0]["access_count"] == 1 + 8 * 25


def test_killed_writer_leaves_whole_files(drosk, store):
    files = [store.chunks_path, store.config_path, store.global_index_path]
    for round_ in range(6):
        # Let it get going (its first acknowledged round of writes), then kill it mid-stream.
        kill_while_writing(spawn(WORKER, store.root_path, f"r{round_}_", -1), 0.05 + 0.07 * round_)
        agent = store._get_agent_path("agent")
        for path in files + [os.path.join(agent, n) for n in os.listdir(agent) if n.endswith(".json")]:
            with open(path, encoding="utf-8") as f:
                json.load(f)
    # The store goes on working on what was left.
    s = drosk.CodingContextStore(store.root_path)
    before = len(s._load_agent_data("agent", "file_contexts"))
    assert before > 0
    s.store_file_chunks("agent", "after.py", [chunk("after")])
    assert len(s._load_agent_data("agent", "file_contexts")) == before + 1
    assert s._global_index["after"] == ["after.py"]


class Unprintable:
    def __str__(self):
        raise ValueError("no text for this value")


def test_waiting_stores_share_a_rewrite_each_durable_on_return_a_bad_one_failing_alone(store):
    """Stores queued while the lock is held are written together by whichever gets it first."""
    store.store_file_chunks("agent", "src/first.py", [chunk("first", keywords=["first"])])
    path = contexts_file(store, "agent")
    names = [f"f{i}" for i in range(6)]
    seen, errors = {}, {}

    def work(name):
        extra = {"note": Unprintable()} if name == "f3" else {}
        try:
            store.store_file_chunks("agent", f"src/{name}.py", [chunk(name, keywords=[name, "shared"], **extra)])
        except ValueError as e:
            errors[name] = e
            return
        # Durable when it returns: the file on disk holds this caller's context.
        seen[name] = {r["file_path"] for r in json.loads(read(path))}

    with store._lock:
        threads = [threading.Thread(target=work, args=(n,)) for n in names]
        for t in threads:
            t.start()
        time.sleep(0.5)  # all of them queued and waiting for the lock
    for t in threads:
        t.join()

    assert list(errors) == ["f3"] and "no text" in str(errors["f3"])
    for name, paths in seen.items():
        assert f"src/{name}.py" in paths
    records = json.loads(read(path))
    assert sorted(r["file_path"] for r in records) == sorted(
        ["src/first.py"] + [f"src/{n}.py" for n in names if n != "f3"])
    assert read(path) == host_json(records)
    index = json.loads(read(os.path.join(store.index_path, "global_index.json")))
    assert store._global_index == index
    assert "src/f3.py" not in {p for paths in index.values() for p in paths}
    assert sorted(p for p in {p for paths in index.values() for p in paths}) == sorted(
        ["src/first.py"] + [f"src/{n}.py" for n in names if n != "f3"])


SHARED_WRITE_TOO_LARGE = textwrap.dedent("""
    import errno, json, os, resource, sys, threading
    from brivane_mcp.kelmora_coding import drosk
    s = drosk.CodingContextStore(sys.argv[1])
    s.store_file_chunks("agent", "src/first.py", [{"hash_id": "h0", "name": "first", "content": "x"}])
    path = os.path.join(s._get_agent_path("agent"), "file_contexts.json")
    # Room for two more records of about 40 kB: not for four at once.
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + 100_000, resource.RLIM_INFINITY))
    outcome = {}

    def work(name):
        try:
            s.store_file_chunks("agent", f"src/{name}.py", [{"hash_id": name, "name": name, "content": "x" * 40_000}])
            outcome[name] = "stored"
        except OSError as e:
            outcome[name] = errno.errorcode.get(e.errno, str(e))

    with s._lock:
        threads = [threading.Thread(target=work, args=(f"f{i}",)) for i in range(4)]
        for t in threads:
            t.start()
        threading.Event().wait(0.5)  # all of them queued and waiting for the lock
    for t in threads:
        t.join()
    with open(path) as f:
        paths = sorted(r["file_path"] for r in json.load(f))
    print(json.dumps({"outcome": outcome, "paths": paths}))
""")


def test_a_shared_rewrite_that_fails_falls_back_to_one_write_per_store(tmp_path):
    """Four stores queued together make a file too large for the process's limit;
    written one by one, the first two fit: they are stored, the others fail alone."""
    p = spawn(SHARED_WRITE_TOO_LARGE, tmp_path)
    out, err = p.communicate(timeout=300)
    assert p.returncode == 0, err
    got = json.loads(out)
    stored = sorted(n for n, o in got["outcome"].items() if o == "stored")
    assert len(got["outcome"]) == 4 and len(stored) == 2
    assert {o for o in got["outcome"].values() if o != "stored"} == {"EFBIG"}
    assert got["paths"] == sorted(["src/first.py"] + [f"src/{n}.py" for n in stored])


class InterruptsTheMainThread:
    """Its text form raises Ctrl-C's signal when the main thread makes it."""

    def __init__(self):
        self.main_runs = 0

    def __str__(self):
        if threading.current_thread() is threading.main_thread():
            self.main_runs += 1
            signal.raise_signal(signal.SIGINT)
        return "note"


@pytest.mark.fast_paths("the group commit itself (one caller writing the contexts others queued)")
def test_ctrl_c_while_writing_another_callers_context_lands_in_the_interrupted_call(store):
    """The main thread, writing a group, serialises another caller's record when Ctrl-C comes:
    the interrupt ends the main thread's own call; the other caller stores its context itself."""
    path = contexts_file(store, "agent")
    # Ctrl-C's own handler (a test runner's worker may ignore the signal).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        attempt, evil, outcome = interrupt_while_grouping(store)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert evil.main_runs == 1
    assert outcome == {"main": "interrupted", "other": "stored"}
    records = json.loads(read(path))
    assert f"src/other{attempt}.py" in {r["file_path"] for r in records}
    assert read(path) == host_json(records)
    # The store goes on: a later call stores and sees both.
    store.store_file_chunks("agent", "src/later.py", [chunk("later")])
    paths = {r["file_path"] for r in json.loads(read(path))}
    assert {f"src/other{attempt}.py", "src/later.py"} <= paths


def interrupt_while_grouping(store):
    """Runs the scene until the main thread wrote the other caller's record (the
    other caller must be queued when the main thread takes the group)."""
    for attempt in range(10):
        evil = InterruptsTheMainThread()
        outcome = {}

        def other():
            try:
                store.store_file_chunks("agent", f"src/other{attempt}.py", [chunk(f"o{attempt}", note=evil)])
                outcome["other"] = "stored"
            except BaseException as e:  # reported below
                outcome["other"] = repr(e)

        with store._lock:
            t = threading.Thread(target=other)
            t.start()
            time.sleep(0.2)  # queued and waiting for the lock
            try:
                store.store_file_chunks("agent", f"src/main{attempt}.py", [chunk(f"m{attempt}")])
                outcome["main"] = "stored"
            except KeyboardInterrupt:
                outcome["main"] = "interrupted"
        t.join()
        if evil.main_runs:
            break
    return attempt, evil, outcome


NESTED_SAVE = textwrap.dedent("""
    import sys, threading
    from brivane_mcp.kelmora_coding import drosk

    class Sub(drosk.CodingContextStore):
        def _save_agent_data(self, agent_id, data_type, data):
            # saved through a second instance on the same folder
            return drosk.CodingContextStore(sys.argv[1])._save_agent_data(agent_id, data_type, data)

    s = Sub(sys.argv[1])
    c = {"hash_id": "h1", "content": "x", "name": "n1", "keywords": ["n1"]}
    done = threading.Event()
    threading.Thread(target=lambda: (s.store_file_chunks("agent", "a.py", [c]), done.set()), daemon=True).start()
    if not done.wait(60):
        sys.exit("the store never ended")
""")


def test_a_replaced_save_may_write_through_a_second_instance(tmp_path):
    finish([spawn(NESTED_SAVE, tmp_path)])
    from brivane_mcp.kelmora_coding import drosk
    assert [r["file_path"] for r in drosk.CodingContextStore(str(tmp_path))._load_agent_data("agent", "file_contexts")] == ["a.py"]
