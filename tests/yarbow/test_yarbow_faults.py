"""Damaged files, failed saves, crashes, and many writers on one agent."""

import contextlib
import json
import os
import re
import resource
import signal
import textwrap
import threading

import pytest
from fast_paths import FAST

from writers import finish, kill_while_writing, run_threads, spawn
from yarbow_util import stored


def write_raw(root, agent, data):
    path = os.path.join(root, "agents", agent)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "vectors.json"), "wb") as f:
        f.write(data)
    return os.path.join(path, "vectors.json")


@pytest.mark.parametrize("data", [b"{bad", b"[1, 2]", b"null", b'{"a": 1}', b"\xff\xfe{}"])
def test_a_file_that_does_not_load_is_reported_at_every_load(yb, client, root, capsys, data):
    write_raw(root, "a", data)
    s = yb.LocalYarbow(root, embedding_client=client)
    for _ in range(2):
        assert s._load_vectors("a") == {}
        err = capsys.readouterr().err
        assert err.startswith("[Yarbow] Failed to load vectors: ") and err.count("\n") == 1
    assert s.get_vector("a", "a") is None and s.get_stats("a")["vector_count"] == 0
    assert s._vector_cache == {}


def test_a_damaged_file_is_moved_aside_before_it_is_replaced(yb, client, root, capsys):
    path = write_raw(root, "a", b'{"e0": [1.0, 2.0')
    s = yb.LocalYarbow(root, embedding_client=client)
    assert s.add_vector("a", "e1", "one") is not None
    aside = [n for n in os.listdir(os.path.dirname(path)) if n.startswith("vectors.json.corrupt-")]
    assert len(aside) == 1
    assert open(os.path.join(os.path.dirname(path), aside[0]), "rb").read() == b'{"e0": [1.0, 2.0'
    assert list(stored(path)[1]) == ["e1"]
    # A blind save over a damaged file moves it aside as well.
    write_raw(root, "b", b"garbage")
    s._save_vectors("b", {"x": [1.0]})
    assert any(n.startswith("vectors.json.corrupt-") for n in os.listdir(os.path.join(root, "agents", "b")))


@contextlib.contextmanager
def file_size_limit(limit):
    """Writes beyond `limit` bytes fail with EFBIG for the duration."""
    old = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, old)
        signal.signal(signal.SIGXFSZ, handler)


def test_a_failed_save_is_reported_and_undone(store, capsys):
    store.add_vector("a", "e1", "one")
    store.add_vector("a", "e2", "two")
    path = str(store._get_vectors_path("a"))
    before = open(path, "rb").read()
    cached = store._vector_cache["a"]
    capsys.readouterr()
    with file_size_limit(64):
        assert store.add_vector("a", "e3", "three") is None
        assert store.delete_vector("a", "e1") is False
        assert store.add_vectors_batch("a", [{"id": "e4", "content": "four"}]) == 0
        store._save_vectors("a", {"x": [1.0] * 20})
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 4, err
    assert all(re.fullmatch(r"\[Yarbow\] Failed to save vectors: \[Errno 27\] File too large.*", e) for e in err)
    assert open(path, "rb").read() == before
    assert store._vector_cache["a"] is cached and list(store._load_vectors("a")) == ["e1", "e2"]
    assert sorted(os.listdir(os.path.dirname(path))) == [".vectors.lock", "vectors.json"]  # no temporary left
    # And the store goes on.
    assert store.add_vector("a", "e3", "three") is not None
    assert list(stored(path)[1]) == ["e1", "e2", "e3"]


def test_a_vector_file_that_is_a_folder_is_reported_with_its_path(store, capsys):
    # The file errors of the load and of the save (C++ errors of the store)
    # reach the notices as the host's OSError, text and path included; the
    # folder is left where it is.
    store.add_vector("a", "e1", "one")
    path = str(store._get_vectors_path("a"))
    os.remove(path)
    os.mkdir(path)
    store._vector_cache.clear()
    capsys.readouterr()
    assert store.add_vector("a", "e2", "two") is None
    assert capsys.readouterr().err.splitlines() == [
        f"[Yarbow] Failed to load vectors: [Errno 21] Is a directory: '{path}'",
        f"[Yarbow] Failed to save vectors: [Errno 21] Is a directory: '{path}'"]
    assert os.path.isdir(path)


def test_a_failure_to_make_the_agent_folder(yb, client, root, capsys):
    s = yb.LocalYarbow(root, embedding_client=client)
    with open(os.path.join(root, "agents"), "w") as f:
        f.write("a file where the folder should be")
    assert s.add_vector("a", "e", "t") is None
    assert capsys.readouterr().err.startswith("[Yarbow] Failed to add vector: [Errno 20] Not a directory")
    with pytest.raises(NotADirectoryError):
        s._save_vectors("a", {"e": [1.0]})
    with pytest.raises(NotADirectoryError):
        s.add_vectors_batch("a", [{"id": "e", "content": "t"}])


WORKER = textwrap.dedent("""
    import hashlib, sys
    from brivane_mcp.kelmora import yarbow

    class Client:
        dimension = DIM
        def embed(self, text):
            d = hashlib.sha256(text.encode()).digest()
            return [(d[i % 32] - 128) / 256 + i * 1e-4 for i in range(self.dimension)]

    root, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = yarbow.LocalYarbow(root, embedding_client=Client())
    for i in range(count if count >= 0 else 10 ** 9):
        name = f"{prefix}{i}"
        if i % 3 == 2:
            assert s.add_vectors_batch("agent", [{"id": name, "content": name}]) == 1
        else:
            assert s.add_vector("agent", name, name) is not None
        if i == 0:
            print("wrote", flush=True)  # the first write is durable
    print("done")
""")


def spawn_writer(root, prefix, count, dim):
    return spawn(WORKER.replace("DIM", str(dim)), root, prefix, count)


def test_threads_instances_and_processes_lose_nothing(yb, fixed_client, root):
    per = 15
    procs = [spawn_writer(root, f"p{n}_", per, 8) for n in range(2)]
    c = fixed_client(dimension=8)
    c.vectors = {}
    stores = [yb.LocalYarbow(root, embedding_client=c), yb.LocalYarbow(root, embedding_client=c)]

    def work(t):
        s = stores[t % 2]
        for i in range(per):
            name = f"t{t}_{i}"
            if i % 3 == 2:
                assert s.add_vectors_batch("agent", [{"id": name, "content": name}]) == 1
            else:
                assert s.add_vector("agent", name, name) is not None
            assert name in s._load_vectors("agent")
            # Durable when the call returns, whoever wrote the file.
            assert name in stored(s._get_vectors_path("agent"))[1]

    errors = run_threads(8, work)
    finish(procs)
    assert not errors
    names = {f"t{t}_{i}" for t in range(8) for i in range(per)} | {f"p{n}_{i}" for n in range(2) for i in range(per)}
    assert set(stored(stores[0]._get_vectors_path("agent"))[1]) == names
    # A change under the lock sees what the other writers stored.
    stores[0].add_vector("agent", "last", "last")
    assert set(stores[0]._load_vectors("agent")) == names | {"last"}


def test_killed_writer_leaves_a_whole_file(yb, client, root):
    path = os.path.join(root, "agents", "agent", "vectors.json")
    for round_ in range(5):
        kill_while_writing(spawn_writer(root, f"r{round_}_", -1, 768), 0.1 + 0.1 * round_)
        with open(path, encoding="utf-8") as f:
            json.load(f)
    s = yb.LocalYarbow(root, embedding_client=client)
    before = len(s._load_vectors("agent"))
    assert before > 0
    s.add_vector("agent", "after", "after")
    assert len(s._load_vectors("agent")) == before + 1


class Stops:
    """A client whose embedding (of `text`, or of every text) is cut short by Ctrl-C."""

    dimension = 3

    def __init__(self, text=None):
        self.text = text
        self.lock = __import__("threading").Lock()
        self._cache = {}

    def embed(self, text):
        if self.text is None or text == self.text:
            raise KeyboardInterrupt("stopped")
        from brivane_mcp.kelmora import embedding
        return embedding.create_vector([1.0, 0.5, 0.25])

    def cosine_similarity(self, a, b):
        raise KeyboardInterrupt("scoring stopped")


def test_ctrl_c_in_the_clients_embedding_becomes_a_notice(yb, root, capsys):
    """The store's contract: every failure to embed, even an interruption, is a notice and a
    neutral result; an interruption anywhere else reaches the caller."""
    s = yb.LocalYarbow(root, embedding_client=Stops())
    mem = [{"id": "e1", "content": "one"}]
    cases = [
        (lambda: s.add_vector("a", "e1", "one"), None, "Failed to add vector: stopped"),
        (lambda: s.add_vectors_batch("a", mem), 0, "Failed to embed e1: stopped"),
        (lambda: s.semantic_search("a", "q", mem), [], "Failed to embed query: stopped"),
    ]
    for call, result, line in cases:
        assert call() == result
        assert capsys.readouterr().err == f"[Yarbow] {line}\n"
    # A missing vector embedded during a search: its add fails with a notice, the search goes on.
    s.embedding_client = Stops(text="one")
    s.add_vector("a", "e2", "two")
    capsys.readouterr()
    with pytest.raises(KeyboardInterrupt, match="scoring stopped"):
        s.semantic_search("a", "q", mem + [{"id": "e2", "content": "two"}])
    assert capsys.readouterr().err == "[Yarbow] Failed to add vector: stopped\n"


class Unwritable:
    """A number JSON has no form for; counts the times a row is made of it."""

    made = 0

    def __eq__(self, other):
        type(self).made += 1
        return False

    __hash__ = object.__hash__


def test_a_failed_shared_save_falls_back_to_one_save_per_add(yb, root, capsys, monkeypatch, emb):
    """Adds queued while the agent's lock is held are saved together; when that save fails,
    each is saved on its own, so only the add that cannot be written fails (with the fast
    paths off each add saves on its own: the same outcome)."""
    import threading
    import time

    import _probe

    monkeypatch.setattr(emb, "HAS_NUMPY", False)  # the plain form keeps any item

    class Client:
        dimension = 2

        def embed(self, text):
            return emb.create_vector([Unwritable(), 1.0] if text == "bad" else [float(len(text)), 1.0])

    s = yb.LocalYarbow(root, embedding_client=Client())
    s.add_vector("a", "first", "x")
    Unwritable.made = 0
    assert s.add_vector("a", "alone", "bad") is None
    alone = Unwritable.made  # rows made of it by one add saved on its own
    capsys.readouterr()
    texts = ["aa", "bad", "cccc", "ddddd"]
    for attempt in range(10):
        Unwritable.made = 0
        got = {}

        def add(text):
            got[text] = s.add_vector("a", f"{text}{attempt}", text)

        with _probe.StoreLock(os.path.join(root, "agents", "a", ".vectors.lock")):
            threads = [threading.Thread(target=add, args=(t,)) for t in texts]
            for t in threads:
                t.start()
            time.sleep(0.2)  # all queued behind the lock
        for t in threads:
            t.join()
        if Unwritable.made > alone or not FAST:  # in the shared save, then alone
            break
    assert Unwritable.made > alone or not FAST  # (each add saves alone with the fast paths off)
    assert got["bad"] is None and all(got[t] == [float(len(t)), 1.0] for t in texts if t != "bad")
    notices = capsys.readouterr().err.splitlines()
    assert [n for n in notices if "Failed" in n] == [
        "[Yarbow] Failed to save vectors: Object of type Unwritable is not JSON serializable"]
    on_disk = stored(s._get_vectors_path("a"))[1]
    assert {f"{t}{attempt}" for t in texts if t != "bad"} <= set(on_disk) and f"bad{attempt}" not in on_disk


def test_a_damaged_file_with_cr_lf_line_ends_is_reported_at_the_hosts_position(yb, client, root, capsys):
    # The host reads the file as text: CR LF is one character there.
    path = write_raw(root, "a", b'{"m1": [1.0],\r\n "m2": [2.0,\r\n')
    with open(path, encoding="utf-8") as f, pytest.raises(json.JSONDecodeError) as e:
        json.loads(f.read())
    assert yb.LocalYarbow(root, embedding_client=client)._load_vectors("a") == {}
    assert capsys.readouterr().err == "[Yarbow] Failed to load vectors: " + str(e.value) + "\n"


@pytest.mark.parametrize("replaced", [False, True])
@pytest.mark.parametrize("had_file", [False, True])
def test_a_batch_embeds_with_no_lock_held(yb, fixed_client, root, replaced, had_file):
    # The embedding waits for another thread's add to the same agent: that add
    # must not wait for the batch, and the batch keeps it.
    added = threading.Event()
    store = {}

    class Client(fixed_client):
        def embed(self, text):
            if text == "wait":
                threading.Thread(target=lambda: (store["s"].add_vector("a", "other", "x"), added.set())).start()
                store["in_time"] = added.wait(20)
            return super().embed(text)

    cls = yb.LocalYarbow
    if replaced:
        class Sub(yb.LocalYarbow):
            def _load_vectors(self, agent_id):
                return super()._load_vectors(agent_id)
        cls = Sub
    s = store["s"] = cls(root, embedding_client=Client({"x": [1.0, 0.0, 0.0], "wait": [0.0, 1.0, 0.0]}))
    if had_file:
        s.add_vector("a", "first", "x")
    assert s.add_vectors_batch("a", [{"id": "b1", "content": "wait"}]) == 1
    assert added.wait(60) and store["in_time"]
    want = {"first", "other", "b1"} if had_file else {"other", "b1"}
    assert set(stored(os.path.join(root, "agents", "a", "vectors.json"))[1]) == want


def test_a_delete_through_a_replaced_load_keeps_an_add_made_meanwhile(yb, fixed_client, root):
    # No file when the delete starts; another instance adds while the delete's
    # load runs.  That add survives the delete's save.
    client = fixed_client({"x": [1.0, 0.0, 0.0]})
    other = yb.LocalYarbow(root, embedding_client=client)

    class Sub(yb.LocalYarbow):
        hooked = True

        def _load_vectors(self, agent_id):
            if not self.hooked:
                return super()._load_vectors(agent_id)
            self.hooked = False
            other.add_vector("a", "k1", "x")
            m = super()._load_vectors(agent_id)
            other.add_vector("a", "k2", "x")  # this thread: re-enters no lock the delete holds
            return m

    assert Sub(root, embedding_client=client).delete_vector("a", "k1") is True
    assert set(stored(os.path.join(root, "agents", "a", "vectors.json"))[1]) == {"k2"}


NESTED_SAVE = textwrap.dedent("""
    import sys, threading
    from brivane_mcp.kelmora import yarbow

    class Client:
        def embed(self, text): return [1.0, 0.0, 0.0]
        def cosine_similarity(self, a, b): return 1.0

    class Sub(yarbow.LocalYarbow):
        def _save_vectors(self, agent_id, vectors):
            # saved through a second instance on the same folder
            yarbow.LocalYarbow(sys.argv[1], embedding_client=Client())._save_vectors(agent_id, vectors)

    s = Sub(sys.argv[1], embedding_client=Client())
    done = threading.Event()
    threading.Thread(target=lambda: (s.add_vector("a", "k1", "x"), done.set()), daemon=True).start()
    if not done.wait(60):
        sys.exit("the add never ended")
""")


def test_a_replaced_save_may_write_through_a_second_instance(root):
    finish([spawn(NESTED_SAVE, root)])
    assert list(stored(os.path.join(root, "agents", "a", "vectors.json"))[1]) == ["k1"]
