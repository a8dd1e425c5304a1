"""The kept rows against other writers and vectors changed in place:
searches score the vectors as they are now."""
import json
import os
import struct

import pytest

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


def test_search_sees_another_writer_at_the_next_call(yb, root, client, embed_service, form, other_writer,
                                                     capsys):
    a = filled(yb, root, client)
    m = mems(12)
    before = a.semantic_search("a", "the query", m, top_k=3)
    assert "m7" not in ids(before)
    q = yb.LocalYarbow._to_list(client.embed("the query"))
    other_writer(f"""
        from brivane_mcp.kelmora import embedding, yarbow
        class C:
            def embed(self, text): return embedding.create_vector({q!r})
        s = yarbow.LocalYarbow({str(root)!r}, embedding_client=C())
        s.add_vector("a", "m7", "x")  # m7 now holds the query's own vector
        s.delete_vector("a", "m2")
    """)
    hits = a.semantic_search("a", "the query", m, top_k=3)
    assert ids(hits)[0] == "m7" and hits[0]["semantic_score"] == pytest.approx(1.0, abs=1e-6)
    assert a.get_vector("a", "m7").tolist() == pytest.approx(q)
    assert "m2" not in ids(a.semantic_search("a", "the query", m, top_k=12, threshold=-1.0))
    b = yb.LocalYarbow(root, embedding_client=client)
    assert hits == ref_semantic_scores(b, "a", "the query", m, top_k=3)
    assert json.loads(json.dumps(a._load_vectors("a"))) == json.loads(json.dumps(b._load_vectors("a")))
    assert a.get_stats("a")["vector_count"] == 11
    # The next change of `a` starts from what the other wrote.
    a.add_vector("a", "m20", "another text")
    b = yb.LocalYarbow(root, embedding_client=client)
    assert sorted(b._load_vectors("a")) == sorted([f"m{i}" for i in range(12) if i != 2] + ["m20"])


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


def vector_path(root, agent="a"):
    return os.path.join(root, "agents", agent, "vectors.json")


def test_a_file_caught_half_written_is_read_once_its_writer_is_done(yb, root, client, form, capsys):
    a = yb.LocalYarbow(root, embedding_client=client)
    a._save_vectors("a", {"m1": [1.0, 2.0]})
    assert a._load_vectors("a") == {"m1": [1.0, 2.0]}
    # Another writer is caught half-way through an in-place write.
    with open(vector_path(root), "w") as f:
        f.write('{"m1": [1.0, 2.0], "m2": [3.0')
    assert a._load_vectors("a") == {"m1": [1.0, 2.0]}
    assert "[Yarbow] Failed to load vectors: " in capsys.readouterr().err
    with open(vector_path(root), "a") as f:
        f.write(", 4.0]}")
    want = {"m1": [1.0, 2.0], "m2": [3.0, 4.0]}
    assert a._load_vectors("a") == yb.LocalYarbow(root, embedding_client=client)._load_vectors("a") == want
    assert a.get_vector("a", "m2").tolist() == [3.0, 4.0]
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("by", ["instance", "process"])
def test_vectors_cleared_elsewhere_are_gone_and_never_written_back(yb, root, client, form, by, run_py, capsys):
    a = yb.LocalYarbow(root, embedding_client=client)
    a._save_vectors("a", {"m1": [1.0, 0.0]})
    assert a._load_vectors("a") == {"m1": [1.0, 0.0]}
    if by == "instance":
        yb.LocalYarbow(root, embedding_client=client).clear_vectors("a")
    else:
        run_py(f"""
            from brivane_mcp.kelmora import yarbow
            yarbow.LocalYarbow({root!r}, embedding_client=object()).clear_vectors("a")
        """)
    assert a._load_vectors("a") == {} and a.get_vector("a", "m1") is None
    a.auto_embed = False
    assert a.semantic_search("a", "a query", [{"id": "m1", "content": "x"}], threshold=-1.0) == []
    assert a.add_vector("a", "m2", "a text") is not None
    with open(vector_path(root)) as f:
        assert list(json.load(f)) == ["m2"]


@pytest.mark.parametrize("odd", [[None, 1.0], ["0.5", 2], [[1.0], [0.0]]], ids=["null", "numeric-text", "nested"])
def test_odd_vector_values_load_as_create_vector_makes_them(yb, emb, root, fixed_client, form, odd, capsys):
    # One value that is no list of numbers but that create_vector takes: the
    # rest of the file stays usable, and nothing is re-embedded or moved aside.
    data = {"a": [1.0, 0.0], "b": [0.6, 0.8], "c": odd}
    os.makedirs(os.path.dirname(vector_path(root, "x")))
    with open(vector_path(root, "x"), "w") as f:
        json.dump(data, f)
    client = fixed_client({"query": [1.0, 0.0]}, dimension=2)
    s = yb.LocalYarbow(root, embedding_client=client)
    assert s._load_vectors("x") == data  # the first load answers the file as read
    cached = {k: yb.LocalYarbow._to_list(emb.create_vector(v)) for k, v in data.items()}
    assert json.dumps(s._load_vectors("x")) == json.dumps(cached)  # then the cached vectors' lists
    assert json.dumps(s.get_vector("x", "c").tolist()) == json.dumps(cached["c"])
    hits = s.semantic_search("x", "query", [{"id": "a", "content": "A"}, {"id": "b", "content": "B"}],
                             threshold=-1.0)
    assert [h["id"] for h in hits] == ["a", "b"] and client.embedded == ["query"]
    assert "Failed" not in capsys.readouterr().err
    assert sorted(os.listdir(os.path.dirname(vector_path(root, "x")))) == ["vectors.json"]
    with open(vector_path(root, "x")) as f:
        assert json.load(f) == data


def test_a_value_create_vector_refuses_fails_the_load_with_its_error(yb, root, client, form, capsys):
    # The array form takes no text that is not a number; the plain form keeps any item.
    os.makedirs(os.path.dirname(vector_path(root)))
    with open(vector_path(root), "w") as f:
        f.write('{"a": [1.0], "b": ["x"]}')
    s = yb.LocalYarbow(root, embedding_client=client)
    if form == "array":
        assert s._load_vectors("a") == {}
        assert capsys.readouterr().err == "[Yarbow] Failed to load vectors: could not convert string to float: 'x'\n"
    else:
        assert s._load_vectors("a") == {"a": [1.0], "b": ["x"]} and capsys.readouterr().err == ""


def test_a_cycle_through_a_plain_vectors_list_is_collected(yb, emb, root, client, monkeypatch):
    # The row of a plain vector holds its list: an item referring back to the
    # store, put into that list, must still let the collector free the cycle.
    import gc
    import weakref

    class Back(float):
        pass

    monkeypatch.setattr(emb, "HAS_NUMPY", False)
    s = yb.LocalYarbow(root, embedding_client=client)
    s._save_vectors("a", {"m": [1.0, 0.0]})
    b = Back(1.0)
    b.owner = s
    s.get_vector("a", "m").data[0] = b
    w = weakref.ref(s)
    del s, b
    gc.collect()
    assert w() is None


def as_kept(form, values):
    """The numbers a loaded vector holds: float32 in the array form."""
    if form != "array":
        return values
    return [struct.unpack("f", struct.pack("f", x))[0] for x in values]


# Files another writer laid out otherwise than the store writes them: the
# first save after a cold load still writes the host's json bytes (the texts
# as read, and the file's own start, are used only where they are the
# writer's own).
LAYOUTS = {
    "own": json.dumps,
    "tight": lambda m: json.dumps(m, separators=(",", ":")),
    "same-width": lambda m: json.dumps(m, separators=(", ", ":\t")),
    "number": lambda m: json.dumps(m).replace("[0.5, 1.25]", "[0.50, 1.25]"),
    "raw-key": lambda m: json.dumps(m, ensure_ascii=False),
    "not-float32": lambda m: json.dumps({**m, "k3": [0.1, 0.2]}),
    "newline-end": lambda m: json.dumps(m) + "\n",
    # A key twice: the map keeps its first place and its last value.
    "repeated-key": lambda m: json.dumps(m)[:-1] + ', "k3": [9.5, -0.25]}',
}


@pytest.mark.parametrize("change", ["add", "replace-first", "replace-middle", "delete-first", "delete-middle",
                                    "delete-last"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_first_save_after_a_cold_load_of_another_layout_equals_host_json(yb, root, fixed_client, form, layout,
                                                                         change, capsys):
    model = {"é0": [0.5, 1.25], **{f"k{i}": [i + 0.5, -0.25] for i in range(30)}}
    text = LAYOUTS[layout](model)
    model = json.loads(text)
    os.makedirs(os.path.dirname(vector_path(root)))
    with open(vector_path(root), "w", encoding="utf-8") as f:
        f.write(text)
    s = yb.LocalYarbow(root, embedding_client=fixed_client({"t": [2.5, 0.5]}, dimension=2))
    assert s._load_vectors("a") == model
    if change == "add":
        assert s.add_vector("a", "new", "t") is not None
        model["new"] = [2.5, 0.5]
    elif change.startswith("replace"):
        key = "é0" if change == "replace-first" else "k15"
        assert s.add_vector("a", key, "t") is not None
        model[key] = [2.5, 0.5]
    else:
        key = {"delete-first": "é0", "delete-middle": "k15", "delete-last": "k29"}[change]
        assert s.delete_vector("a", key)
        del model[key]
    with open(vector_path(root), "rb") as f:
        assert f.read() == json.dumps({k: as_kept(form, v) for k, v in model.items()}).encode()
    assert capsys.readouterr().err == ""
