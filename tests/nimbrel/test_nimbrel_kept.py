"""The kept maps against other writers and against the process's limits:
reads see another instance's or process's vectors at the next call, and
keeping many agents holds no open file."""
import json
import os

import pytest

from open_files import REPORT, check_report


def test_reads_see_another_instance_at_the_next_call(nm, root, make_client):
    a = nm.Nimbrel(str(root), make_client())
    b = nm.Nimbrel(str(root), make_client())
    a.add_vector_raw("x", "h1", [1.0, 0.0])
    m = a._load_vectors("x")
    assert b.get_vector("x", "h1") == [1.0, 0.0]

    b.add_vector_raw("x", "h1", [0.0, 1.0])
    b.add_vector_raw("x", "h2", [0.5, 0.5])
    assert a.get_vector("x", "h1") == [0.0, 1.0]
    assert a.get_vectors_batch("x", ["h1", "h2"]) == {"h1": [0.0, 1.0], "h2": [0.5, 0.5]}
    # The cached map keeps its identity (refilled in place).
    assert a._load_vectors("x") is m and m == {"h1": [0.0, 1.0], "h2": [0.5, 0.5]}
    assert a.get_stats("x")["vector_count"] == 2

    b.delete_vector("x", "h2")
    assert a._load_vectors("x") == {"h1": [0.0, 1.0]}
    # Unchanged file: the very lists stay.
    kept = a._load_vectors("x")["h1"]
    assert a._load_vectors("x")["h1"] is kept
    # The next write of `a` starts from what `b` wrote.
    a.add_vector_raw("x", "h3", [2.0, 2.0])
    assert json.loads((root / "agents" / "x" / "vectors.json").read_text()) == {"h1": [0.0, 1.0], "h3": [2.0, 2.0]}


def test_reads_see_another_process_at_the_next_call(nm, root, make_client, run_py):
    a = nm.Nimbrel(str(root), make_client())
    a.add_vector_raw("x", "h1", [1.0, 0.0])
    assert a.get_vector("x", "h1") == [1.0, 0.0]
    run_py(f"""
        from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
        class C:
            def embed(self, t): return [1.0]
        s = Nimbrel({str(root)!r}, C())
        s.add_vector_raw("x", "h1", [0.25, 0.75])
        s.add_vector_raw("x", "h2", [3.0, 4.0])
    """)
    assert a.get_vector("x", "h1") == [0.25, 0.75]
    assert a._load_vectors("x") == {"h1": [0.25, 0.75], "h2": [3.0, 4.0]}


def test_a_damaged_rewrite_is_logged_once_and_the_map_kept(nm, root, make_client, logs, vfile):
    a = nm.Nimbrel(str(root), make_client())
    a.add_vector_raw("x", "h1", [1.0])
    vfile("x").write_text("{not json")
    assert a.get_vector("x", "h1") == [1.0]
    assert a.get_vector("x", "h1") == [1.0]
    assert sum("Failed to load vectors" in m for _, m in logs()) == 1


CHILD = """
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel

class C:
    def embed(self, t): return [1.0]

root = ROOT
s = Nimbrel(root, C())
other = Nimbrel(root, C())
N = 1100
for i in range(N):
    s.add_vector_raw(f"a{i}", "h", [float(i), 1.0])
for i in range(N):
    assert s.get_vector(f"a{i}", "h") == [float(i), 1.0], i
    assert other.get_vector(f"a{i}", "h") == [float(i), 1.0], i
for i in range(N):
    other.add_vector_raw(f"a{i}", "h", [float(i), 2.0])
for i in range(N):
    assert s.get_vector(f"a{i}", "h") == [float(i), 2.0], i
""" + REPORT


def test_many_agents_under_a_low_open_file_limit(tmp_path, run_py):
    out = run_py(CHILD.replace("ROOT", repr(str(tmp_path / "r"))), timeout=600)
    check_report(out)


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


def test_code_search_sees_another_instances_vectors_at_the_next_call(code_search):
    from brivane_mcp.kelmora_coding import nimbrel

    q, root, client = code_search
    first = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    assert first[0]["score"] == 1.0
    other = nimbrel.Nimbrel(root, embedding_client=client)
    other.add_vector("a", "one", "something else")
    other.add_vector("a", "two", "zzz yyy xxx")
    again = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    assert [h["chunk"]["name"] for h in first] == ["alpha", "beta"]
    assert [h["chunk"]["name"] for h in again] == ["beta", "alpha"]  # the two swapped places
    assert [h["score"] for h in again] == [h["score"] for h in first]


def test_code_search_sees_another_processes_vectors_at_the_next_call(code_search, run_py):
    q, root, client = code_search
    first = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    run_py(f"""
        from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
        class C:
            def embed(self, t): return [1.0]
        s = Nimbrel({root!r}, C())
        v = s.get_vector("a", "one")
        s.add_vector_raw("a", "one", s.get_vector("a", "two"))
        s.add_vector_raw("a", "two", v)
    """)
    again = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    assert [h["chunk"]["name"] for h in first] == ["alpha", "beta"]
    assert [h["chunk"]["name"] for h in again] == ["beta", "alpha"]
    assert [h["score"] for h in again] == [h["score"] for h in first]
