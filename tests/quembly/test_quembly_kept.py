"""Searches over a real coding store, answered from the data kept between searches.

The same retriever over a store whose `_load_agent_data` is shadowed on the
instance reads every search afresh; both must answer alike, and a change made
by another store instance or another process must show in the next search.
"""

import json
import os
import random
import subprocess
import sys
import threading

import pytest

import corpus
from nonregular_files import under_address_sanitizer
from quembly_fakes import FakeClient, FakeVectors

AGENT = "a"


class Fresh:
    """The same store, read afresh at every search (its load shadowed on the instance)."""

    def __init__(self, store):
        self._load_agent_data = lambda agent_id, data_type: store._load_agent_data(agent_id, data_type)


@pytest.fixture
def pair(tmp_path, quembly):
    from brivane_mcp.kelmora_coding import drosk

    root = str(tmp_path / "coding")
    store = drosk.CodingContextStore(root)
    vec = FakeVectors({AGENT: {}}, FakeClient([0.3, -0.2, 0.5, 0.1, 0.0, 0.7, -0.4, 0.2]))

    def make(contexts=None):
        if contexts is not None:
            store._save_agent_data(AGENT, "file_contexts", contexts)
        return quembly.Quembly(store, vec), quembly.Quembly(Fresh(store), vec)

    return make, store, vec, root


def search_args(rng):
    kw = {}
    r = rng.random()
    if r < 0.15:
        kw["file_filter"] = rng.choice(["auth.py", "SRC/", "users"])
    elif r < 0.3:
        kw["file_paths_filter"] = [rng.choice(["src/auth.py", "src/./a.py", "/abs/src/a.py"])]
    if rng.random() < 0.1:
        kw["route_tokens"] = ["API/Users"]
    return corpus.query(rng), rng.choice([1, 3, 10, 1000, -2]), rng.choice([0.0, 0.55, 1.0]), kw


# The last case is large enough to be scored in several blocks on several threads.
@pytest.mark.parametrize("seed, files, per_file", [(0, 8, 10), (1, 8, 10), (2, 8, 10), (3, 8, 10), (4, 40, 80)])
def test_kept_and_fresh_searches_agree(pair, seed, files, per_file):
    rng = random.Random(seed)
    make, store, vec, _ = pair
    vec.vectors[AGENT] = corpus.vectors(rng)
    kept, fresh = make(corpus.contexts(rng, files=files, per_file=per_file))
    for _ in range(40):
        query, top_k, alpha, kw = search_args(rng)
        want = fresh._hybrid_search_chunks(AGENT, query, top_k, alpha, **kw)
        got = kept._hybrid_search_chunks(AGENT, query, top_k, alpha, **kw)
        assert got == want, query
        # The hits belong to the caller: changing them changes no later search.
        for h in got:
            h["chunk"].setdefault("calls", []).append({"target": "changed"})
            h["chunk"]["keywords"] = ["getUserName"]
            h["chunk"]["name"] = "changed"
        assert kept._hybrid_search_chunks(AGENT, query, top_k, alpha, **kw) == want
    assert kept.search(AGENT, "user service cache", top_k=5) == fresh.search(AGENT, "user service cache", top_k=5)


def rewrite_same_bytes(path):
    """Another writer puts the same bytes back (a new file: another stamp, the same text)."""
    with open(path, "rb") as f:
        raw = f.read()
    with open(path + ".tmp", "wb") as f:
        f.write(raw)
    os.replace(path + ".tmp", path)


def write_from_outside(path, contexts):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(contexts, f, indent=2)
    os.replace(path + ".tmp", path)


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_kept_and_fresh_agree_after_each_change(pair, seed):
    """Changes by this store, by another instance and by an outside writer: what
    is kept for the chunks that did not change is carried over, the rest read again."""
    from brivane_mcp.kelmora_coding import drosk

    rng = random.Random(seed)
    make, store, vec, root = pair
    vec.vectors[AGENT] = corpus.vectors(rng)
    contexts = corpus.contexts(rng, files=12, per_file=12)
    kept, fresh = make(contexts)
    other = drosk.CodingContextStore(root)
    path = os.path.join(root, "agents", AGENT, "file_contexts.json")

    def agree(label):
        for _ in range(6):
            query, top_k, alpha, kw = search_args(rng)
            want = fresh._hybrid_search_chunks(AGENT, query, top_k, alpha, **kw)
            assert kept._hybrid_search_chunks(AGENT, query, top_k, alpha, **kw) == want, (label, query)

    def edited(chunks):
        # One chunk changed, the others the same values as new objects.
        out = [dict(c) for c in chunks]
        if out:
            out[0]["content"] = out[0].get("content", "") + " rate limit user"
        return out

    agree("first")
    current = store._load_agent_data(AGENT, "file_contexts")
    some = current[0]
    store.store_file_chunks(AGENT, some["file_path"], edited(some["chunks"]))
    agree("one file stored again by this store")
    other.store_file_chunks(AGENT, "src/new_module.py", [corpus.chunk(rng, 900 + k) for k in range(5)])
    agree("a file added by another instance")
    rewrite_same_bytes(path)
    agree("the same bytes written again")
    current = store._load_agent_data(AGENT, "file_contexts")
    assert other.delete_code_mem(AGENT, current[-1]["file_path"]) is True
    agree("a file removed")
    hash_id = next(c["hash_id"] for rec in current for c in rec["chunks"] if "hash_id" in c)
    vec.vectors[AGENT][hash_id] = [rng.uniform(-1, 1) for _ in range(8)]
    agree("a chunk's vector replaced")
    if isinstance(vec.vectors[AGENT].get(hash_id), list):
        vec.vectors[AGENT][hash_id][0] += 0.5
    agree("a chunk's vector changed in place")
    # An outside writer: chunks with the same hash and values but other fields
    # (the hits show the new ones), one hash given to new text, a record dropped.
    current = store._load_agent_data(AGENT, "file_contexts")
    for rec in current:
        for c in rec["chunks"]:
            c["calls"] = [{"target": "moved", "line": 1}]
    for rec in current:
        if rec["chunks"]:
            rec["chunks"][-1]["summary"] = "a different summary of the user cache"
            break
    write_from_outside(path, current[1:])
    agree("rewritten from outside")
    got = kept._hybrid_search_chunks(AGENT, "user cache", 1000, 0.0)
    assert got and all(h["chunk"]["calls"] == [{"target": "moved", "line": 1}] for h in got)


def test_vector_changes_show_in_the_next_search(pair):
    make, store, vec, _ = pair
    vec.vectors[AGENT] = {"h": [1.0, 0.0]}
    vec.embedding_client = FakeClient([1.0, 0.0])
    kept, fresh = make([{"file_path": "f.py", "chunks": [{"hash_id": "h", "name": ""}]}])
    kept.embedding_client = fresh.embedding_client = vec.embedding_client
    assert [h["score"] for h in kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)] == [1.0]
    vec.vectors[AGENT]["h"] = [3.0, 4.0]        # a new list under the same hash
    assert [h["score"] for h in kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)] == [0.6]
    del vec.vectors[AGENT]["h"]
    assert kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0) == []


@pytest.mark.parametrize("change", [
    lambda m: m.__setitem__("g", [3.0, 4.0]),            # a vector for a key that had none
    lambda m: m.update(h=[3.0, 4.0]),
    lambda m: m.clear(),
    lambda m: m.pop("h"),
    lambda m: m.setdefault("g", [0.0, 1.0]),
])
def test_every_change_of_the_vector_map_shows_in_the_next_search(pair, change):
    make, store, vec, _ = pair
    vec.vectors[AGENT] = {"h": [1.0, 2.0]}
    vec.embedding_client = FakeClient([1.0, 0.0])
    chunks = [{"hash_id": "h", "name": ""}, {"hash_id": "g", "name": ""}]
    kept, fresh = make([{"file_path": "f.py", "chunks": chunks}])
    kept.embedding_client = fresh.embedding_client = vec.embedding_client
    first = kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    assert kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0) == first
    change(vec.vectors[AGENT])
    assert kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0) == \
        fresh._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    # Another map of the same contents, then the first again.
    other = dict(vec.vectors[AGENT])
    vec.vectors[AGENT], was = other, vec.vectors[AGENT]
    other["g"] = [2.0, 1.0]
    assert kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0) == \
        fresh._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    vec.vectors[AGENT] = was
    assert kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0) == \
        fresh._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)


@pytest.mark.parametrize("change", [
    lambda v: v.__setitem__(slice(None), [3.0, 4.0]),   # the same list, new items
    lambda v: v.reverse(),                              # the same items, another order
    lambda v: v.__setitem__(1, 9.0),                    # the last item replaced, the first kept
])
def test_a_stored_list_changed_in_place_shows_in_the_next_search(pair, change):
    make, store, vec, _ = pair
    vec.vectors[AGENT] = {"h": [1.0, 2.0]}
    vec.embedding_client = FakeClient([1.0, 0.0])
    kept, fresh = make([{"file_path": "f.py", "chunks": [{"hash_id": "h", "name": ""}]}])
    kept.embedding_client = fresh.embedding_client = vec.embedding_client
    kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    change(vec.vectors[AGENT]["h"])
    assert kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0) == \
        fresh._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)


class Meddler(float):
    """A vector number whose arithmetic runs a change of the vector map (once armed)."""

    change = None

    def __rmul__(self, other):
        if Meddler.change is not None:
            change, Meddler.change = Meddler.change, None
            change()
        return float(self) * other

    __mul__ = __rmul__


def arm_change_of_b(vectors, in_place):
    """The next host arithmetic changes the list under "b" in place, or puts a new one there."""
    if in_place:
        Meddler.change = lambda: vectors["b"].__setitem__(slice(None), [3.0, 4.0])
    else:
        Meddler.change = lambda: vectors.__setitem__("b", [3.0, 4.0])


# A list put in place of another while the search runs: the kept rows read
# the new one; the plain search scores the lists it looked up before scoring.
REPLACED_DURING = pytest.param(False, marks=pytest.mark.fast_paths("the kept rows' reading of a list put in place "
                                                                   "of another while the search runs"))


@pytest.mark.parametrize("in_place", [True, REPLACED_DURING])
def test_a_list_changed_by_host_code_during_the_search_is_read_again(pair, in_place):
    # The first chunk's vector is scored by host arithmetic, which changes the
    # second chunk's list in place, or puts a new list in its place (the old
    # one freed), before that one is scored.
    make, store, vec, _ = pair
    vec.vectors[AGENT] = {"a": [Meddler(1.0), Meddler(0.0)], "b": [1.0, 2.0]}
    vec.embedding_client = FakeClient([1.0, 0.0])
    chunks = [{"hash_id": "a", "name": ""}, {"hash_id": "b", "name": ""}]
    kept, fresh = make([{"file_path": "f.py", "chunks": chunks}])
    kept.embedding_client = fresh.embedding_client = vec.embedding_client
    before = kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    vectors = vec.vectors[AGENT]
    arm_change_of_b(vectors, in_place)
    got = kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    assert got != before and vec.vectors[AGENT]["b"] == [3.0, 4.0]
    assert got == fresh._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)


@pytest.mark.parametrize("in_place", [True, REPLACED_DURING])
def test_a_list_changed_by_host_code_during_a_first_search_is_read_again(pair, in_place):
    # The same on the first search, whose rows are made ahead from the lists
    # as they were before the host arithmetic ran.
    make, store, vec, _ = pair
    vec.vectors[AGENT] = {"a": [Meddler(1.0), Meddler(0.0)], "b": [1.0, 2.0], "c": [2.0, 1.0]}
    vec.embedding_client = FakeClient([1.0, 0.0])
    chunks = [{"hash_id": h, "name": ""} for h in "abc"]
    kept, fresh = make([{"file_path": "f.py", "chunks": chunks}])
    kept.embedding_client = fresh.embedding_client = vec.embedding_client
    vectors = vec.vectors[AGENT]
    arm_change_of_b(vectors, in_place)
    got = kept._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    assert Meddler.change is None and vectors["b"] == [3.0, 4.0]
    assert got == fresh._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)
    assert [h["score"] for h in got] == [1.0, 0.894, 0.6]


def names(hits):
    return sorted(h["chunk"]["name"] for h in hits)


def test_changes_by_another_writer_are_seen(pair, other_writer):
    make, store, vec, root = pair
    kept, fresh = make([])
    store.store_file_chunks(AGENT, "src/a.py", [{"name": "alpha_user", "content": "user"}])
    assert names(kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)) == ["alpha_user"]
    other = f"from brivane_mcp.kelmora_coding import drosk\ns = drosk.CodingContextStore({root!r})\n"
    other_writer(other + f"s.store_file_chunks({AGENT!r}, 'src/b.py', [{{'name': 'beta_user', 'content': 'user'}}])")
    assert names(kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)) == ["alpha_user", "beta_user"]
    other_writer(other + f"s.store_file_chunks({AGENT!r}, 'src/a.py', [{{'name': 'gamma_user', 'content': 'user'}}])")
    got = kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)
    assert names(got) == ["beta_user", "gamma_user"]
    assert got == fresh._hybrid_search_chunks(AGENT, "user", 10, 0.0)
    other_writer(other + f"assert s.delete_code_mem({AGENT!r}, 'src/b.py') is True")
    assert names(kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)) == ["gamma_user"]


def test_a_file_written_from_outside_is_read_again(pair):
    make, store, vec, root = pair
    kept, fresh = make([{"file_path": "f.py", "chunks": [{"name": "old_user"}]}])
    assert names(kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)) == ["old_user"]
    path = os.path.join(root, "agents", AGENT, "file_contexts.json")
    with open(path, "w", encoding="utf-8") as f:
        # (another length: a file rewritten in place within one clock tick is told apart by its size)
        json.dump([{"file_path": "f.py", "chunks": [{"name": "newer_user"}]}], f, indent=2)
    assert names(kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)) == ["newer_user"]
    with open(path, "w", encoding="utf-8") as f:
        f.write("[{")
    with pytest.raises(json.JSONDecodeError):
        kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)
    with open(path, "w", encoding="utf-8") as f:
        f.write("null")
    with pytest.raises(TypeError):
        kept._hybrid_search_chunks(AGENT, "user", 10, 0.0)


@pytest.mark.parametrize("chunk,error", [
    ({"name": None}, AttributeError),
    ({"keywords": [3]}, AttributeError),
    ({"content": 5}, AttributeError),
])
def test_bad_chunks_fail_as_when_read_afresh(pair, chunk, error):
    make, store, vec, _ = pair
    kept, fresh = make([{"file_path": "f.py", "chunks": [{"name": "ok"}, chunk]}])
    with pytest.raises(error) as want:
        fresh._hybrid_search_chunks(AGENT, "ok", 10, 0.0)
    with pytest.raises(error) as got:
        kept._hybrid_search_chunks(AGENT, "ok", 10, 0.0)
    assert str(got.value) == str(want.value)


def test_searches_while_another_instance_writes(pair):
    from brivane_mcp.kelmora_coding import drosk

    make, store, vec, root = pair
    kept, fresh = make([])
    other = drosk.CodingContextStore(root)
    errors = []

    def writer():
        try:
            for i in range(30):
                other.store_file_chunks(AGENT, f"src/m{i % 7}.py", [{"name": f"user_{i}", "content": "user"}])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(30):
                for h in kept._hybrid_search_chunks(AGENT, "user", 100, 0.0):
                    assert h["chunk"]["name"].startswith("user_")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert kept._hybrid_search_chunks(AGENT, "user", 100, 0.0) == fresh._hybrid_search_chunks(AGENT, "user", 100, 0.0)


THREAD_LIMIT_SEARCH = r"""
import json, os, random, sys
sys.path.insert(0, sys.argv[2])
import corpus
from quembly_fakes import FakeClient, FakeVectors
from brivane_mcp.kelmora_coding import drosk, quembly
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

rng = random.Random(7)
store = drosk.CodingContextStore(sys.argv[1])
client = FakeClient([0.3, -0.2, 0.5, 0.1, 0.0, 0.7, -0.4, 0.2])
Nimbrel(sys.argv[1], client)._save_vectors("a", corpus.vectors(rng))
vec = Nimbrel(sys.argv[1], client)  # its first load reads the file (started ahead of it when a thread can be had)
contexts = corpus.contexts(rng, files=40, per_file=120)
store._save_agent_data("a", "file_contexts", contexts)
q = quembly.Quembly(store, vec)
out = [sum(len(c["chunks"]) for c in contexts)]
for _ in range(3):  # the first search builds the kept data, the later ones read it
    for query in ["user service cache", "rate limit middleware", "line 45 save handler"]:
        out.append(q._hybrid_search_chunks("a", query, 50, 0.55))
print(json.dumps(out))
"""


@pytest.mark.parametrize("fail_at", ["1", "2", "4"])
def test_a_search_with_no_thread_to_spare_answers_the_same(tmp_path, fail_at):
    # Over 2,048 chunks a search spreads its work over native threads, and the
    # vector file's first read starts on one ahead of its load; when none can
    # be started (from the first start on, or after a few), the calling
    # thread does that work and the hits are the same.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("BRIVANE_TEST_THREAD_FAIL_AT", None)

    def run(root, extra):
        r = subprocess.run([sys.executable, "-c", THREAD_LIMIT_SEARCH, str(tmp_path / root), here],
                           env=dict(env, **extra), capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    want = run("free", {})
    assert want[0] >= 2048 and sum(len(h) for h in want[1:]) > 0
    assert run("limited", {"BRIVANE_TEST_THREAD_FAIL_AT": fail_at}) == want


def test_a_vector_file_rewritten_while_the_contexts_are_read_is_read_as_it_is_then(tmp_path, quembly):
    # The vector file's first read starts before the file contexts are read;
    # another instance rewrites the vector file meanwhile: the search and the
    # cached map have the new vectors.
    import time

    from brivane_mcp.kelmora_coding import drosk
    from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

    root = str(tmp_path / "coding")
    store = drosk.CodingContextStore(root)
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "f.py", "chunks": [{"hash_id": "h", "name": ""}]}])
    client = FakeClient([1.0, 0.0])
    Nimbrel(root, client)._save_vectors(AGENT, {"h": [1.0, 0.0]})

    class Meddling:
        def _load_agent_data(self, agent_id, data_type):
            time.sleep(0.3)  # the read started ahead is done by now (or not: either way the answer is the same)
            Nimbrel(root, client)._save_vectors(AGENT, {"h": [3.0, 4.0], "g": [0.0, 1.0]})
            return store._load_agent_data(agent_id, data_type)

    vectors = Nimbrel(root, client)
    q = quembly.Quembly(Meddling(), vectors)
    assert [h["score"] for h in q._hybrid_search_chunks(AGENT, "zzz yyy xxx", 5, 1.0)] == [0.6]
    assert vectors._load_vectors(AGENT) == {"h": [3.0, 4.0], "g": [0.0, 1.0]}


FORK_IN_SEARCH = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[2])
from quembly_fakes import FakeClient
from brivane_mcp.kelmora_coding import drosk, quembly
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

root = sys.argv[1]
store = drosk.CodingContextStore(root)
store._save_agent_data("a", "file_contexts", [{"file_path": "f.py", "chunks": [{"hash_id": "h3", "name": ""}]}])
client = FakeClient([1.0, 0.0] * 2000)
# A file that takes its read a little while.
Nimbrel(root, client)._save_vectors("a", {f"h{i}": [float(i % 7), 1.0] * 2000 for i in range(300)})
child = []

class Forking:
    def _load_agent_data(self, agent_id, data_type):
        pid = os.fork()
        if pid == 0:
            child.append(True)
        else:
            child.append(pid)
        return store._load_agent_data(agent_id, data_type)

hits = quembly.Quembly(Forking(), Nimbrel(root, client))._hybrid_search_chunks("a", "zzz", 5, 1.0)
got = [h["score"] for h in hits]
if child[0] is True:
    print(json.dumps(got), flush=True)
    os._exit(0)
for _ in range(600):
    done, status = os.waitpid(child[0], os.WNOHANG)
    if done:
        break
    time.sleep(0.1)
else:
    os.kill(child[0], 9)
    os.waitpid(child[0], 0)
    status = -1
print(json.dumps({"parent": got, "child_status": status}))
"""


def test_a_process_forked_during_a_search_reads_the_vectors_itself(tmp_path):
    # The fork lands while the vector file's read started ahead may still be
    # under way on a worker the child does not have: the child reads the file
    # itself and answers as the parent does.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    r = subprocess.run([sys.executable, "-c", FORK_IN_SEARCH, str(tmp_path / "root"), here], env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.strip().splitlines()
    out = json.loads(lines[-1])
    assert out["child_status"] == 0
    assert [json.loads(line) for line in lines[:-1]] == [out["parent"]]
    assert out["parent"] == [0.332]  # the stored vector scored


FAILING_SEARCHES = r"""
import json, os, sys
sys.path.insert(0, sys.argv[2])
from quembly_fakes import FakeClient
from brivane_mcp.kelmora_coding import drosk, quembly
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))

root = sys.argv[1]
store = drosk.CodingContextStore(root)
store._save_agent_data("a", "file_contexts", [{"file_path": "f.py", "chunks": [{"hash_id": "h0", "name": ""}]}])
folder = os.path.join(root, "agents", "a")
# About 19 MB of vectors: their read takes far longer than a failing search.
row = ", ".join(["0.123456789012345"] * 768)
with open(os.path.join(folder, "vectors.json"), "w") as f:
    f.write("{" + ", ".join(f'"h{i}": [{row}]' for i in range(1300)) + "}")
with open(os.path.join(folder, "file_contexts.json"), "w") as f:
    f.write('[{"file_path": ')  # damaged
q = quembly.Quembly(store, Nimbrel(root, FakeClient([1.0] * 768)))
size = os.path.getsize(os.path.join(folder, "vectors.json")) // 1024
base = status("VmRSS")
failed = 0
for _ in range(2000):
    try:
        q._hybrid_search_chunks("a", "zzz", 5, 1.0)
    except ValueError:
        failed += 1
print(json.dumps({"failed": failed, "threads": status("Threads"), "grown": status("VmHWM") - base, "size": size}))
"""


def test_failing_searches_keep_one_read_of_the_vector_file_under_way(tmp_path):
    # Each search starts the vector file's read before it reads the file
    # contexts; when those fail to load, the search ends with its read under
    # way.  The next search takes part in that read instead of starting
    # another: threads and memory stay bounded over 2,000 failures in a row.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("BRIVANE_TEST_THREAD_FAIL_AT", None)
    r = subprocess.run([sys.executable, "-c", FAILING_SEARCHES, str(tmp_path / "root"), here], env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got["failed"] == 2000
    # One read under way at a time: its task and the workers that read and
    # scan the file (at most seven), against 64 reads at once before.
    assert got["threads"] <= 24, got
    if not under_address_sanitizer():  # its quarantine holds freed blocks for a while
        assert got["grown"] < 6 * got["size"], got


@pytest.mark.parametrize("change", ["same bytes", "one changed", "one added", "changed and added", "one removed"])
def test_a_vector_file_rewritten_by_another_writer_is_searched_as_a_new_process_would(tmp_path, quembly, change):
    # What another process's save does to the vector file: the same bytes
    # (every member it did not change), or a few members changed or added.
    # The next search answers as a new store and retriever over the files do,
    # and so does every later one.
    from brivane_mcp.kelmora_coding import drosk
    from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

    rng = random.Random(11)
    root = str(tmp_path / "coding")
    store = drosk.CodingContextStore(root)
    contexts = corpus.contexts(rng, files=30, per_file=12)
    store._save_agent_data(AGENT, "file_contexts", contexts)
    hashes = list(dict.fromkeys(c["hash_id"] for rec in contexts for c in rec["chunks"] if c.get("hash_id")))
    client = FakeClient([0.3, -0.2, 0.5, 0.1, 0.0, 0.7, -0.4, 0.2])
    model = {h: [rng.uniform(-1, 1) for _ in range(8)] for h in hashes[:-3]}
    Nimbrel(root, client)._save_vectors(AGENT, model)
    kept = quembly.Quembly(store, Nimbrel(root, client))
    queries = [corpus.query(rng) for _ in range(6)]

    def same_as_new():
        for q in queries:
            fresh = quembly.Quembly(drosk.CodingContextStore(root), Nimbrel(root, client))
            assert kept._hybrid_search_chunks(AGENT, q, 10, 1.0) == fresh._hybrid_search_chunks(AGENT, q, 10, 1.0), q
            assert kept._hybrid_search_chunks(AGENT, q, 10, 0.55) == fresh._hybrid_search_chunks(AGENT, q, 10, 0.55), q

    same_as_new()
    new = dict(model)
    keys = list(model)
    if change in ("one changed", "changed and added"):
        new[keys[len(keys) // 2]] = [-x for x in model[keys[len(keys) // 2]]]
    if change in ("one added", "changed and added"):
        new[hashes[-1]] = list(client.vector)  # the query's own direction: it tops every semantic search
    if change == "one removed":
        del new[keys[1]]
    path = os.path.join(root, "agents", AGENT, "vectors.json")
    with open(path + ".other", "w") as f:
        json.dump(new, f)
    os.replace(path + ".other", path)
    same_as_new()
    with open(path + ".other", "w") as f:  # and back again
        json.dump(model, f)
    os.replace(path + ".other", path)
    same_as_new()
