"""What the store keeps between calls: the agents' caches stay alive while in
use, and everything kept for code search stays within the stated budget."""

import json
import os
import subprocess
import sys

import pytest

from drosk_util import chunk, contexts_file


class Busy:
    """A value whose text form works on many other agents of the store (once armed)."""

    store = None

    def __str__(self):
        if Busy.store is not None:
            s, Busy.store = Busy.store, None
            for i in range(150):
                s.list_code_mems(f"other{i}")
                s._save_agent_data(f"other{i}", "file_contexts", [{"file_path": f"o{i}.py", "chunks": []}])
        return "busy"


@pytest.mark.parametrize("how", ["save", "store"])
def test_a_cache_in_use_outlives_calls_for_other_agents(store, how):
    # The value is serialised while the agent's cache is being written; the
    # calls it makes fill the caches of 150 other agents meanwhile.
    store.store_file_chunks("a", "x.py", [chunk("f")])
    Busy.store = store
    if how == "save":
        store._save_agent_data("a", "file_contexts", [{"file_path": "y.py", "value": Busy()}])
        want = [{"file_path": "y.py", "value": "busy"}]
        assert store._load_agent_data("a", "file_contexts") == want
    else:
        store.store_file_chunks("a", "y.py", [chunk("g", extra=Busy())])
        records = store._load_agent_data("a", "file_contexts")
        assert [r["file_path"] for r in records] == ["x.py", "y.py"]
        assert records[1]["chunks"][0]["extra"] == "busy"
    assert Busy.store is None
    assert store.list_code_mems("other149")["total"] == 1
    with open(contexts_file(store, "a"), encoding="utf-8") as f:
        assert json.load(f) == store._load_agent_data("a", "file_contexts")


BUDGET_MB = 512  # the README's figure for everything kept for code search

SEARCH_MANY = r"""
import ctypes, gc, json, os, sys
from brivane_mcp.kelmora_coding import drosk, quembly

class Vectors:
    def __init__(self):
        self.embedding_client = self
    def _load_vectors(self, agent_id):
        return {}
    def embed(self, text):
        return [0.0]

class Fresh:
    def __init__(self, store):
        self._load_agent_data = lambda agent_id, data_type: store._load_agent_data(agent_id, data_type)

def rss():
    # What is live, not what the allocator keeps: memory freed on the pool's
    # workers (their own arenas, at whatever moment a busy machine runs them)
    # goes back to the system first.
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10

def records(files, per_file, tag):
    return [{"file_path": f"src/{tag}/m{f}.py", "language": "python", "chunks": [
        {"hash_id": f"{tag}-{f}-{k}", "name": f"func_{f}_{k}", "type": "function", "start_line": k, "end_line": k + 8,
         "content": f"def func_{f}_{k}(user, cache):\n    return lookup(user) + {k}\n" * 3,
         "summary": f"Looks up user {k} in the cache", "keywords": ["user", "cache", f"k{k}"]}
        for k in range(per_file)]} for f in range(files)]

root, agents = sys.argv[1], int(sys.argv[2])
store = drosk.CodingContextStore(root)
q, fresh = quembly.Quembly(store, Vectors()), quembly.Quembly(Fresh(store), Vectors())
store._save_agent_data("base", "file_contexts", records(2, 5, "base"))
q._hybrid_search_chunks("base", "user cache", 10, 0.0)
gc.collect()
base = rss()
# One list of about 6 MB, the same file (linked) for every agent.
first = None
for i in range(agents):
    store._ensure_agent(f"a{i}")
    path = os.path.join(root, "agents", f"a{i}", "file_contexts.json")
    os.unlink(path)
    if first is None:
        with open(path, "w") as f:
            json.dump(records(300, 40, "x"), f, indent=2)
        first = path
    else:
        os.link(first, path)
    q._hybrid_search_chunks(f"a{i}", "user cache lookup", 10, 0.0)
gc.collect()
growth = rss() - base
size = os.path.getsize(first)
# Agents dropped from what is kept are read again, and read as they are now.
store._save_agent_data("a0", "file_contexts", records(1, 3, "new"))
same = all(q._hybrid_search_chunks(f"a{i}", "user cache k7", 5, 0.0) ==
           fresh._hybrid_search_chunks(f"a{i}", "user cache k7", 5, 0.0) for i in range(agents))
print(json.dumps({"size": size, "growth": growth, "same": same,
                  "a0": [h["file_path"] for h in q._hybrid_search_chunks("a0", "user", 10, 0.0)]}))
"""


@pytest.mark.fast_paths("the kept contexts' memory budget (nothing is kept)")
def test_code_search_memory_stays_within_the_budget(tmp_path):
    # 64 agents of 6 MB lists: kept without a bound, their parsed lists, member
    # caches and search data would take several GB.
    from nonregular_files import under_address_sanitizer

    if under_address_sanitizer():
        pytest.skip("the address sanitizer keeps freed memory in quarantine")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", SEARCH_MANY, str(tmp_path / "root"), "64"], env=env,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["size"] > 5_000_000
    # The budget, with a quarter more for the allocator's own overhead and
    # the search under way.
    assert out["growth"] < BUDGET_MB * 1.25 * 2**20, out["growth"] / 2**20
    assert out["same"]
    assert out["a0"] == ["src/new/m0.py"] * 3
