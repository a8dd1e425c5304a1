"""The kept rows against other writers, vectors changed in place and the
process's limits: searches score the vectors as they are now."""
import json

import pytest

from open_files import REPORT, check_report
from yarbow_util import ref_semantic_scores


def mems(n):
    return [{"id": f"m{i}", "content": f"memory number {i}"} for i in range(n)]


def ids(hits):
    return [h["id"] for h in hits]


def filled(yb, root, client, n=12):
    s = yb.LocalYarbow(root, embedding_client=client)
    assert s.add_vectors_batch("a", mems(n)) == n
    s.auto_embed = False
    return s


def test_search_sees_another_instance_at_the_next_call(yb, root, client, embed_service, form, capsys):
    a = filled(yb, root, client)
    b = yb.LocalYarbow(root, embedding_client=client)
    m = mems(12)
    before = a.semantic_search("a", "the query", m, top_k=3)
    assert "m7" not in ids(before)
    b.add_vector("a", "m7", "the query")  # m7 now holds the query's own vector
    b.delete_vector("a", "m2")
    hits = a.semantic_search("a", "the query", m, top_k=3)
    assert ids(hits)[0] == "m7" and hits[0]["semantic_score"] == pytest.approx(1.0, abs=1e-6)
    assert "m2" not in ids(a.semantic_search("a", "the query", m, top_k=12, threshold=-1.0))
    assert hits == ref_semantic_scores(b, "a", "the query", m, top_k=3)
    assert json.loads(json.dumps(a._load_vectors("a"))) == json.loads(json.dumps(b._load_vectors("a")))
    assert a.get_stats("a")["vector_count"] == 11
    # The next change of `a` starts from what `b` wrote.
    a.add_vector("a", "m20", "another text")
    assert sorted(b._load_vectors("a")) == sorted([f"m{i}" for i in range(12) if i != 2] + ["m20"])


def test_search_sees_another_process_at_the_next_call(yb, root, client, embed_service, form, run_py, capsys):
    a = filled(yb, root, client)
    m = mems(12)
    assert "m7" not in ids(a.semantic_search("a", "the query", m, top_k=3))
    q = yb.LocalYarbow._to_list(client.embed("the query"))
    run_py(f"""
        from brivane_mcp.kelmora import embedding, yarbow
        class C:
            def embed(self, text): return embedding.create_vector({q!r})
        yarbow.LocalYarbow({str(root)!r}, embedding_client=C()).add_vector("a", "m7", "x")
    """)
    hits = a.semantic_search("a", "the query", m, top_k=3)
    assert ids(hits)[0] == "m7" and hits[0]["semantic_score"] == pytest.approx(1.0, abs=1e-6)
    assert a.get_vector("a", "m7").tolist() == pytest.approx(q)


def test_a_vector_changed_in_place_is_searched_as_it_is_now(yb, root, client, embed_service, form, capsys):
    s = filled(yb, root, client)
    m = mems(12)
    q = client.embed("the query")
    assert "m7" not in ids(s.semantic_search("a", "the query", m, top_k=3))
    v = s.get_vector("a", "m7")
    if form == "array":
        v[:] = q
    else:
        v.data[:] = q.data
    hits = s.semantic_search("a", "the query", m, top_k=3)
    assert ids(hits)[0] == "m7" and hits[0]["semantic_score"] == pytest.approx(1.0, abs=1e-6)
    assert hits == ref_semantic_scores(s, "a", "the query", m, top_k=3)
    # A vector made all zeros counts as missing, one made non-finite is left to the client.
    w = s.get_vector("a", "m3")
    if form == "array":
        w[:] = 0.0
    else:
        w.data[:] = [0.0] * len(w.data)
    assert "m3" not in ids(s.semantic_search("a", "the query", m, top_k=12, threshold=-1.0))
    if form == "plain":
        w.data = list(q.data)  # a new list in place of the old one
        assert ids(s.semantic_search("a", "the query", m, top_k=2))[:2] in (["m7", "m3"], ["m3", "m7"])
    # The file is written with the numbers as they are now.
    s.add_vector("a", "m30", "x")
    fresh = yb.LocalYarbow(root, embedding_client=client)
    fresh.auto_embed = False
    assert fresh.semantic_search("a", "the query", m, top_k=1)[0]["id"] in ("m7", "m3")


@pytest.mark.parametrize("n", [5, 11])
def test_rows_changed_in_place_anywhere_in_a_scan_pass(yb, root, client, embed_service, form, capsys, n):
    # The scan takes rows a few at a time: a row changed at the start, in the
    # middle or past the last full group is read as it is now, its norm too
    # (scaled far up, or down to where its squares need more than float32).
    s = filled(yb, root, client, n)
    m = mems(n)
    q = client.embed("the query")
    for at, scale in ((0, 1.0), (n // 2, 1e3), (n - 1, 1e-12)):
        v = s.get_vector("a", f"m{at}")
        if form == "array":
            v[:] = q * scale
        else:
            v.data[:] = [x * scale for x in q.data]
        hits = s.semantic_search("a", "the query", m, top_k=n, threshold=-1.0)
        assert hits == ref_semantic_scores(s, "a", "the query", m, top_k=n, threshold=-1.0)
        top = {h["id"] for h in hits if h["semantic_score"] == pytest.approx(1.0, abs=1e-5)}
        assert f"m{at}" in top and len(hits) == n, (at, scale)


def test_searches_after_each_change_match_a_fresh_store(yb, root, client, embed_service, form, capsys):
    # Each save builds the next state from the last one (its index, id table
    # and row info kept): after adds of new and present ids, deletes and a
    # batch, and past the id table's growth, searches answer as a fresh
    # store's and find every stored id.
    s = filled(yb, root, client, 6)
    m = mems(40)
    steps = [("add", "m10", "x"), ("add", "m2", "another text"), ("delete", "m3", None),
             ("batch", None, None), ("add", "m3", "back again"), ("delete", "m0", None)]
    steps += [("add", f"m{i}", f"memory number {i}") for i in range(21, 40)]
    for op, key, text in steps:
        if op == "add":
            assert s.add_vector("a", key, text) is not None
        elif op == "delete":
            assert s.delete_vector("a", key)
        else:
            assert s.add_vectors_batch("a", [e for e in mems(21) if e["id"] not in ("m3", "m0")]) > 0
        fresh = yb.LocalYarbow(root, embedding_client=client)
        fresh.auto_embed = False
        for q in ("the query", "memory number 5"):
            got = s.semantic_search("a", q, json.loads(json.dumps(m)), top_k=40, threshold=-1.0)
            assert got == fresh.semantic_search("a", q, m, top_k=40, threshold=-1.0), (op, key)
        assert sorted(ids(got)) == sorted(fresh._load_vectors("a")), (op, key)


CHILD = """
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
from brivane_mcp.kelmora import embedding, yarbow

class C:
    dimension = 2
    def embed(self, text):
        return embedding.create_vector([float(len(text)), 1.0])
    def cosine_similarity(self, a, b):
        return 1.0

root = ROOT
s = yarbow.LocalYarbow(root, embedding_client=C())
other = yarbow.LocalYarbow(root, embedding_client=C())
N = 1100
for i in range(N):
    assert s.add_vector(f"a{i}", "e", "x" * (i % 7 + 1)) is not None, i
for i in range(N):
    assert list(s._load_vectors(f"a{i}")["e"]) == [float(i % 7 + 1), 1.0], i
    assert other.get_vector(f"a{i}", "e") is not None, i
for i in range(N):
    assert other.add_vector(f"a{i}", "e", "y" * 9) is not None, i
for i in range(N):
    assert list(s._load_vectors(f"a{i}")["e"]) == [9.0, 1.0], i
""" + REPORT


def test_many_agents_under_a_low_open_file_limit(tmp_path, run_py):
    out = run_py(CHILD.replace("ROOT", repr(str(tmp_path / "r"))), timeout=600)
    check_report(out)
