"""Threads, instances and processes on one root; a crash in the middle of a rewrite."""

import json
import os
import textwrap

from drosk_util import chunk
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
        # Let it get going (first output of the store files), then kill it mid-stream.
        kill_while_writing(spawn(WORKER, store.root_path, f"r{round_}_", -1), store.global_index_path,
                           0.05 + 0.07 * round_)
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
