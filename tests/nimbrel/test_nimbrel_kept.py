"""The kept maps against other writers: reads see another instance's or
process's vectors at the next call."""
import json
import os
import textwrap

import pytest
from fast_paths import FAST


def other_nimbrel(root, code):
    """Source for another writer: `s`, a store on `root`, then `code`."""
    return f"""
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
class C:
    def embed(self, t): return [1.0]
s = Nimbrel({str(root)!r}, C())
""" + textwrap.dedent(code)


def test_reads_see_another_writer_at_the_next_call(nm, root, make_client, other_writer):
    a = nm.Nimbrel(str(root), make_client())
    a.add_vector_raw("x", "h1", [1.0, 0.0])
    m = a._load_vectors("x")
    assert a.get_vector("x", "h1") == [1.0, 0.0]

    other_writer(other_nimbrel(root, """
        assert s.get_vector("x", "h1") == [1.0, 0.0]
        s.add_vector_raw("x", "h1", [0.0, 1.0])
        s.add_vector_raw("x", "h2", [0.5, 0.5])
    """))
    assert a.get_vector("x", "h1") == [0.0, 1.0]
    assert a.get_vectors_batch("x", ["h1", "h2"]) == {"h1": [0.0, 1.0], "h2": [0.5, 0.5]}
    # The map handed out before is left as it was; the read hands out a new one.
    assert a._load_vectors("x") == {"h1": [0.0, 1.0], "h2": [0.5, 0.5]} and m == {"h1": [1.0, 0.0]}
    assert a.get_stats("x")["vector_count"] == 2

    other_writer(other_nimbrel(root, 's.delete_vector("x", "h2")'))
    assert a._load_vectors("x") == {"h1": [0.0, 1.0]}
    # Unchanged file: the very lists stay.
    kept = a._load_vectors("x")["h1"]
    assert a._load_vectors("x")["h1"] is kept
    # The next write of `a` starts from what the other wrote.
    a.add_vector_raw("x", "h3", [2.0, 2.0])
    assert json.loads((root / "agents" / "x" / "vectors.json").read_text()) == {"h1": [0.0, 1.0], "h3": [2.0, 2.0]}


def test_a_damaged_rewrite_is_logged_once_and_the_map_kept(nm, root, make_client, logs, vfile):
    a = nm.Nimbrel(str(root), make_client())
    a.add_vector_raw("x", "h1", [1.0])
    vfile("x").write_text("{not json")
    assert a.get_vector("x", "h1") == [1.0]
    assert a.get_vector("x", "h1") == [1.0]
    assert sum("Failed to load vectors" in m for _, m in logs()) == 1


@pytest.fixture
def code_search(tmp_path, embed_service, capsys):
    """A code search (coding store, this vector store, retriever) on one root, two chunks indexed."""
    from brivane_mcp.kelmora import embedding
    from brivane_mcp.kelmora_coding import drosk, nimbrel, quembly

    client = embedding.RemoteEmbeddingClient(api_url=embed_service.rest_url)
    root = str(tmp_path / "coding")
    store = drosk.CodingContextStore(root)
    vectors = nimbrel.Nimbrel(root, embedding_client=client)
    capsys.readouterr()
    store.store_file_chunks("a", "src/x.py", [{"hash_id": "one", "name": "alpha", "content": ""},
                                              {"hash_id": "two", "name": "beta", "content": ""}])
    vectors.add_vector("a", "one", "zzz yyy xxx")  # the query's own text: cosine 1.0
    vectors.add_vector("a", "two", "something else")
    return quembly.Quembly(store, vectors), root, client


def test_code_search_sees_another_writers_vectors_at_the_next_call(code_search, other_writer):
    q, root, client = code_search
    first = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    assert first[0]["score"] == 1.0
    other_writer(other_nimbrel(root, """
        v = s.get_vector("a", "one")
        s.add_vector_raw("a", "one", s.get_vector("a", "two"))
        s.add_vector_raw("a", "two", v)
    """))
    again = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    assert [h["chunk"]["name"] for h in first] == ["alpha", "beta"]
    assert [h["chunk"]["name"] for h in again] == ["beta", "alpha"]  # the two swapped places
    assert [h["score"] for h in again] == [h["score"] for h in first]


@pytest.mark.parametrize("reader", ["store", "code search"])
def test_a_file_caught_half_written_is_read_once_its_writer_is_done(code_search, reader, caplog):
    # The read that meets the half-written file fails (logged, the map kept);
    # the next call after the writer finished answers as a fresh instance.
    from brivane_mcp.kelmora_coding import nimbrel, quembly

    q, root, client = code_search
    vectors = q.yarbow
    first = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    m = vectors._load_vectors("a")
    swapped = json.dumps({"one": m["two"], "two": m["one"]})  # the two chunks trade places
    path = os.path.join(root, "agents", "a", "vectors.json")
    with open(path, "w") as f:
        f.write(swapped[:len(swapped) // 2])
    read = (lambda: vectors._load_vectors("a")) if reader == "store" else (
        lambda: q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0))
    assert read() == (m if reader == "store" else first)
    assert "[Nimbrel] Failed to load vectors: " in caplog.text
    with open(path, "a") as f:
        f.write(swapped[len(swapped) // 2:])
    fresh_vectors = nimbrel.Nimbrel(root, embedding_client=client)
    fresh = quembly.Quembly(q.store, fresh_vectors)
    if reader == "store":
        assert vectors._load_vectors("a") == fresh_vectors._load_vectors("a") == json.loads(swapped)
    else:
        again = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
        assert again == fresh._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
        assert [h["chunk"]["name"] for h in again] == ["beta", "alpha"]


@pytest.mark.parametrize("by", ["instance", "process"])
def test_vectors_cleared_elsewhere_are_gone_and_never_written_back(nm, root, make_client, vfile, by, run_py):
    a = nm.Nimbrel(str(root), make_client())
    a.add_vector_raw("x", "h1", [1.0, 0.0])
    assert a._load_vectors("x") == {"h1": [1.0, 0.0]}
    if by == "instance":
        nm.Nimbrel(str(root), make_client()).clear_vectors("x")
    else:
        run_py(f"""
            from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
            Nimbrel({str(root)!r}, object()).clear_vectors("x")
        """)
    assert a._load_vectors("x") == {} and a.get_vector("x", "h1") is None
    a.add_vector_raw("x", "h2", [2.0])
    assert json.loads(vfile("x").read_text()) == {"h2": [2.0]}


def test_a_map_being_iterated_is_not_changed_by_a_read(nm, root, make_client):
    # One thread walks the map it was handed while another reads after
    # another writer's change: the walk sees the map as it was handed out,
    # the read the new vectors; lists of unchanged members are kept.
    import threading

    a = nm.Nimbrel(str(root), make_client())
    b = nm.Nimbrel(str(root), make_client())
    a.add_vector_raw("x", "h0", [0.0, 1.0])
    walking, read = threading.Event(), threading.Event()
    errors = []

    def walk(m):
        try:
            it = iter(m.items())
            next(it)
            walking.set()
            read.wait(30)
            list(it)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
            walking.set()

    for i in range(1, 301):
        m = a._load_vectors("x")
        h0 = m["h0"]
        before = dict(m)
        b.add_vector_raw("x", f"h{i}", [float(i), 1.0])
        walking.clear()
        read.clear()
        t = threading.Thread(target=walk, args=(m,))
        t.start()
        walking.wait(30)
        assert a.get_vector("x", f"h{i}") == [float(i), 1.0]
        read.set()
        t.join(30)
        assert not errors, errors[0]
        assert m == before
        assert a._load_vectors("x")["h0"] is h0 or not FAST  # a kept list, while kept
    assert a._load_vectors("x") == nm.Nimbrel(str(root), make_client())._load_vectors("x")


@pytest.mark.parametrize("after", ["write", "read", "search"])
def test_a_cycle_through_a_kept_list_is_collected(nm, root, make_client, after):
    # An item that refers back to its store, put into a stored list: what the
    # store keeps beside its map holds the list, and the collector must still
    # see the cycle.
    import gc
    import weakref

    class Back(float):
        pass

    n = nm.Nimbrel(str(root), make_client())
    n.add_vector_raw("ag", "h", [1.0, 0.0, 0.0])
    if after == "read":
        n = nm.Nimbrel(str(root), make_client())
        n._load_vectors("ag")
    q = None
    if after == "search":
        from brivane_mcp.kelmora_coding import drosk, quembly

        store = drosk.CodingContextStore(str(root))
        store._save_agent_data("ag", "file_contexts", [{"file_path": "f.py", "chunks": [{"hash_id": "h", "name": ""}]}])
        q = quembly.Quembly(store, n)
        assert len(q._hybrid_search_chunks("ag", "zzz", 5, 1.0)) == 1
        del store
    b = Back(1.0)
    b.owner = n
    n.get_vector("ag", "h")[0] = b
    if q is not None:
        q._hybrid_search_chunks("ag", "zzz", 5, 1.0)
    w = weakref.ref(n)
    del n, b, q
    gc.collect()
    assert w() is None


def test_a_damaged_file_with_cr_lf_line_ends_is_reported_at_the_hosts_position(nm, root, vfile, make_client, caplog):
    # The host reads the file as text: CR LF is one character there.
    vfile("x").parent.mkdir(parents=True)
    vfile("x").write_bytes(b'{"h1": [1.0],\r\n "h2": [2.0,\r\n')
    with open(vfile("x"), encoding="utf-8") as f, pytest.raises(json.JSONDecodeError) as e:
        json.loads(f.read())
    assert nm.Nimbrel(str(root), make_client())._load_vectors("x") == {}
    assert "[Nimbrel] Failed to load vectors: " + str(e.value) in caplog.text
