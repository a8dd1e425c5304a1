"""Semantic search: auto-embedding, threshold, failures, exact scores from the client."""

import json
import os
import random

import pytest

from yarbow_util import ref_semantic_scores, stored


def mems(*ids, text="t"):
    return [{"id": i, "content": f"{text} {i}"} for i in ids]


def test_empty_list_embeds_nothing(yb, fixed_client, root):
    c = fixed_client()
    s = yb.LocalYarbow(root, embedding_client=c)
    assert s.semantic_search("a", "q", []) == [] and s.hybrid_search("a", "q", []) == []
    assert c.embedded == [] and os.listdir(root) == []


def test_auto_embedding_in_input_order_stored_once(store, embed_service, capsys):
    m = [{"id": "e1", "content": "one"}, {"id": "e2", "lossless_restatement": "two", "content": "x"},
         {"content": "no id"}, {"id": "e3", "content": ""}, {"id": "e1", "content": "uno"}]
    hits = store.semantic_search("a", "query", m, top_k=10)
    texts = [r.json()["inputs"] for r in embed_service.requests]
    assert texts == ["query", "one", "two", "uno"]
    # The second e1 replaced the first in its place; both entries were scored with their own vector.
    data, parsed = stored(store._get_vectors_path("a"))
    assert list(parsed) == ["e1", "e2"]
    assert parsed["e1"] == pytest.approx(embed_service.unit_vector_for("uno"), abs=1e-6)
    q = store.embedding_client.embed("query")
    from brivane_mcp.kelmora import embedding
    want = {}
    for e, t in [(0, "one"), (1, "two"), (4, "uno")]:
        v = embedding.create_vector(store._to_list(store.embedding_client.embed(t)))
        want[e] = store.embedding_client.cosine_similarity(q, v)
    expected = [{**m[e], "semantic_score": v} for e, v in want.items() if v >= 0.0]
    expected.sort(key=lambda h: h["semantic_score"], reverse=True)
    assert hits == expected
    assert capsys.readouterr().err == ""
    # A second search embeds nothing new (the query comes from the client's
    # cache) and scores both e1 entries with the one vector stored.
    embed_service.requests.clear()
    assert store.semantic_search("a", "query", m, top_k=10) == ref_semantic_scores(store, "a", "query", m, top_k=10)
    assert embed_service.requests == []


def test_auto_embed_off_and_top_k_zero(yb, store, embed_service):
    store.auto_embed = False
    assert store.semantic_search("a", "q", mems("x", "y")) == []
    assert not os.path.exists(store._get_vectors_path("a"))
    store.auto_embed = True
    assert store.semantic_search("a", "q", mems("x", "y"), top_k=0) == []
    assert list(store._load_vectors("a")) == ["x", "y"]  # stored all the same


def test_threshold_is_inclusive_and_negative_scores_are_left_out(yb, fixed_client, root):
    c = fixed_client({"q": [1, 0, 0], "t a": [1, 0, 0], "t b": [0, 1, 0], "t c": [-1, 0, 0], "t d": [1, 1, 0]})
    s = yb.LocalYarbow(root, embedding_client=c)
    hits = s.semantic_search("a", "q", mems("a", "b", "c", "d"), top_k=10)
    assert [(h["id"], round(h["semantic_score"], 6)) for h in hits] == [("a", 1.0), ("d", 0.707107), ("b", 0.0)]
    assert [h["id"] for h in s.semantic_search("a", "q", mems("a", "b", "c", "d"), threshold=1.0)] == ["a"]


def test_failed_query_embedding(yb, fixed_client, root, capsys):
    s = yb.LocalYarbow(root, embedding_client=fixed_client(fail={"q", "tea"}))
    m = [{"id": "a", "content": "tea cup"}]
    assert s.semantic_search("a", "q", m) == []
    assert capsys.readouterr().err == "[Yarbow] Failed to embed query: cannot embed q\n"
    # The hybrid search goes on with the keyword side alone.
    hits = s.hybrid_search("a", "tea", m)
    assert [(h["id"], h["semantic_score"], h["keyword_score"]) for h in hits] == [("a", 0.0, 1.0)]
    assert os.listdir(root) == []


def test_unreachable_service_scores_zero_in_input_order(store, embed_service):
    embed_service.status = 500
    hits = store.semantic_search("a", "q", mems("z", "y", "x", "w"), top_k=3)
    assert [(h["id"], h["semantic_score"]) for h in hits] == [("z", 0.0), ("y", 0.0), ("x", 0.0)]
    assert stored(store._get_vectors_path("a"))[1] == {k: [0.0] * 768 for k in "zyxw"}


def test_zero_stored_vectors_count_as_missing(store, embed_service):
    embed_service.status = 500
    store.semantic_search("a", "q", mems("z"))
    embed_service.status = None
    store.auto_embed = False
    assert store.semantic_search("a", "q", mems("z")) == []
    store.auto_embed = True
    hits = store.semantic_search("a", "q", mems("z"), threshold=-1.0)
    assert hits[0]["semantic_score"] != 0.0
    assert any(stored(store._get_vectors_path("a"))[1]["z"])


def test_hits_are_copies_with_the_score_in_place(store):
    entry = {"semantic_score": "old", "id": "e", "content": "x"}
    hit = store.semantic_search("a", "q", [entry])[0]
    assert list(hit) == ["semantic_score", "id", "content"] and isinstance(hit["semantic_score"], float)
    assert entry["semantic_score"] == "old"


def test_vectors_of_another_length_are_skipped_with_one_notice(yb, client, root, capsys, form):
    path = os.path.join(root, "agents", "a")
    os.makedirs(path)
    with open(os.path.join(path, "vectors.json"), "w") as f:
        json.dump({"short": [1.0, 0.0, 0.0, 0.0], "short2": [0.0, 1.0, 0.0, 0.0], "long": [1.0] * 9}, f)
    s = yb.LocalYarbow(root, embedding_client=client)
    m = mems("short", "short2", "long", "ok")
    for _ in range(2):
        assert [h["id"] for h in s.semantic_search("a", "q", m, top_k=10, threshold=-1.0)] == ["ok"]
    err = capsys.readouterr().err.splitlines()
    assert err == ["[Yarbow] Skipping stored vectors of length 4 for agent a: the query vector has length 8",
                   "[Yarbow] Skipping stored vectors of length 9 for agent a: the query vector has length 8"]


def test_unhashable_id_and_non_text_auto_embed_fail(store):
    with pytest.raises(TypeError):
        store.semantic_search("a", "q", [{"id": ["x"], "content": "t"}])
    with pytest.raises(TypeError, match="Argument 'entry_id'"):
        store.semantic_search("a", "q", [{"id": "ok", "content": "t"}, {"id": 5, "content": "t"}])
    assert list(store._load_vectors("a")) == ["ok"]  # what came before is stored
    with pytest.raises(TypeError, match="Argument 'text'"):
        store.semantic_search("a", "q", [{"id": "x", "content": 5}])
    with pytest.raises(AttributeError):
        store.semantic_search("a", "q", ["not a map"])


def test_searches_read_the_cache_and_see_every_change(store, client):
    m = mems(*[f"e{i}" for i in range(20)])
    first = store.semantic_search("a", "q", m, top_k=20, threshold=-1.0)
    os.remove(store._get_vectors_path("a"))  # never read again
    assert store.semantic_search("a", "q", m, top_k=20, threshold=-1.0) == first
    store.add_vector("a", "e3", "the query itself: q")
    store.delete_vector("a", "e5")
    store.auto_embed = False
    hits = store.semantic_search("a", "q", m, top_k=20, threshold=-1.0)
    assert "e5" not in [h["id"] for h in hits] and len(hits) == 19
    assert hits == ref_semantic_scores(store, "a", "q", m, threshold=-1.0, top_k=20)


def near_tie_store(yb, client, root, n, dim, rng):
    """A stored map full of near-ties: copies of a few base vectors, each
    nudged by a few units in the last place, and exact duplicates."""
    bases = [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(4)]
    vectors = {}
    for i in range(n):
        b = list(bases[i % 4])
        for _ in range(rng.randint(0, 3)):
            j = rng.randrange(dim)
            b[j] *= 1 + rng.choice([-1, 1]) * 2 ** -22
        vectors[f"e{i}"] = b
    os.makedirs(os.path.join(root, "agents", "a"))
    with open(os.path.join(root, "agents", "a", "vectors.json"), "w") as f:
        json.dump(vectors, f)
    s = yb.LocalYarbow(root, embedding_client=client)
    s.auto_embed = False
    return s, [{"id": f"e{i}", "content": f"c{i}"} for i in range(n)]


@pytest.mark.parametrize("dim", [8, 768])
def test_scores_and_order_equal_the_clients_own(yb, client, root, embed_service, form, dim):
    embed_service.dim = dim
    rng = random.Random(dim)
    s, m = near_tie_store(yb, client, root, 240, dim, rng)
    rng.shuffle(m)
    m = m + m[:10]  # repeated entries
    for qi in range(6):
        q = f"query {qi}"
        fresh = json.loads(json.dumps(m))  # new maps and new id objects, as callers hand them in
        for top_k in (1, 3, 5, 17, 0, -7, 500):
            for threshold in (0.0, -1.0, 0.3):
                got = s.semantic_search("a", q, fresh if qi % 2 else m, top_k=top_k, threshold=threshold)
                want = ref_semantic_scores(s, "a", q, m, threshold=threshold, top_k=top_k)
                assert got == want
                assert [h["semantic_score"] for h in got] == [h["semantic_score"] for h in want]


def in_stored_order(m, order):
    """The entries (stored as e0, e1, ...) in the stored order, with changes."""
    if order == "gaps":
        m = [e for i, e in enumerate(m) if i % 7 != 3]  # some rows left out
        m[50:50] = [{"id": "unknown", "content": "x"}, {"id": "", "content": "y"}]
        m[120:120] = m[10:14]  # a run repeated out of place
        m.insert(200, m[-1])
    elif order == "reversed runs":
        m = [e for i in range(0, len(m), 20) for e in reversed(m[i:i + 20])]
    elif order == "one moved":
        m = m[1:] + m[:1]
    return m


@pytest.mark.parametrize("order", ["stored", "gaps", "reversed runs", "one moved"])
def test_entries_in_about_the_stored_order_find_their_own_rows(yb, client, root, embed_service, form, order):
    # Ids are first looked for where the entries before them suggest: every
    # entry, wherever that guess fails, still gets its own row.
    embed_service.dim = 8
    s, m = near_tie_store(yb, client, root, 300, 8, random.Random(7))
    m = in_stored_order(m, order)
    for top_k, threshold in ((5, 0.0), (len(m), -1.0)):
        got = s.semantic_search("a", "query 2", json.loads(json.dumps(m)), top_k=top_k, threshold=threshold)
        want = ref_semantic_scores(s, "a", "query 2", m, threshold=threshold, top_k=top_k)
        assert got == want
    assert len(got) == sum(1 for e in m if e["id"] not in ("", "unknown"))


def client_ranking(s, query, memories, top_k, threshold):
    """The client's cosine of the query and each entry's cached vector object, ranked."""
    c = s.embedding_client
    q = c.embed(query)
    cache = s._vector_cache["a"]
    hits = [{**e, "semantic_score": c.cosine_similarity(q, cache[e["id"]])} for e in memories]
    hits = [h for h in hits if h["semantic_score"] >= threshold]
    hits.sort(key=lambda h: h["semantic_score"], reverse=True)
    return hits[:top_k]


# Arrays put into the cache are scored by the native rows (the plain search
# reads the store's lists).
NATIVE_ROWS = pytest.mark.fast_paths("the native rows' scoring of float64 arrays put into the cache")


@pytest.mark.parametrize(
    "n, top_k, wide_every",
    [
        (4400, 4200, 0),  # a k-th bound over thousands of rows
        pytest.param(300, 5, 3, marks=NATIVE_ROWS),  # float64 arrays among float32 ones: each row's own room for error
        pytest.param(301, 260, 2, marks=NATIVE_ROWS),
    ],
)
def test_many_hits_and_arrays_of_both_precisions_score_as_the_client(yb, client, root, embed_service, emb, n,
                                                                      top_k, wide_every):
    embed_service.dim = 8
    s, m = near_tie_store(yb, client, root, n, 8, random.Random(n))
    if wide_every:
        if not emb.HAS_NUMPY:
            pytest.skip("numpy is not available")
        import numpy as np

        s._load_vectors("a")
        cache = s._vector_cache["a"]
        for i in range(0, n, wide_every):
            cache[f"e{i}"] = np.asarray(cache[f"e{i}"], dtype=np.float64)
    s._load_vectors("a")
    for threshold in (-1.0, 0.0):
        want = client_ranking(s, "query 1", m, top_k, threshold)
        got = s.semantic_search("a", "query 1", json.loads(json.dumps(m)), top_k=top_k, threshold=threshold)
        assert got == want
        assert [h["semantic_score"] for h in got] == [h["semantic_score"] for h in want]


@pytest.mark.parametrize("odd_key", [None, 7, ("t", 1)])
def test_ids_of_every_text_width_and_other_keys_are_found(yb, client, root, embed_service, form, odd_key):
    # Ids in every internal width of text, fresh objects at every search; a
    # stored key that is not text makes the search look ids up the host's way.
    # Short ids are held in the lookup table itself: ids on both sides of its
    # room, in every width.
    ids = ["plain", "caf\u00e9", "\u4e2d\u6587", "\U0001F600 x", "", "z" * 40, "p" * 16, "p" * 17,
           "\u00e9" * 16, "\u4e2d" * 8, "\u4e2d" * 9, "\U0001F600" * 4, "\U0001F600" * 5]
    s = yb.LocalYarbow(root, embedding_client=client, auto_embed=False)
    for i, k in enumerate(ids[:4] + ids[5:]):
        s.add_vector("a", k, f"text {i}")
    if odd_key is not None:
        m = s._load_vectors("a")
        m[odd_key] = m["plain"]
        s._save_vectors("a", m)
    memories = [{"id": k, "content": k} for k in ids] + [{"id": "missing", "content": "m"}, {"content": "no id"},
                                                          {"id": "p" * 15, "content": "m"}]
    want = ref_semantic_scores(s, "a", "text 2", memories, top_k=20, threshold=-1.0)
    assert [h["id"] for h in want][:1] == ["\u4e2d\u6587"]
    for _ in range(2):
        assert s.semantic_search("a", "text 2", json.loads(json.dumps(memories)), top_k=20, threshold=-1.0) == want
    assert len(want) == len(ids) - 1


def test_other_stores_and_clients_use_their_own_operations(yb, fixed_client, root, client):
    calls = []

    class Mine(yb.LocalYarbow):
        def add_vector(self, agent_id, entry_id, text):
            calls.append(("add", entry_id))
            return super().add_vector(agent_id, entry_id, text)

        def _load_vectors(self, agent_id):
            calls.append(("load", agent_id))
            return super()._load_vectors(agent_id)

    c = fixed_client({"q": [1, 0, 0], "t a": [1, 0, 0], "t b": [0, 1, 1]})
    c.cosine_similarity = lambda a, b: 0.25 if list(b.tolist())[1] else 0.75
    s = Mine(root, embedding_client=c)
    hits = s.semantic_search("a", "q", mems("a", "b"))
    assert [(h["id"], h["semantic_score"]) for h in hits] == [("a", 0.75), ("b", 0.25)]
    # add_vector loads the map through the instance too (the subclass's load).
    assert calls == [("load", "a"), ("add", "a"), ("load", "a"), ("add", "b"), ("load", "a")]
    # A plain store with a client of another kind: the client's cosine too.
    s2 = yb.LocalYarbow(root, embedding_client=c)
    assert [h["semantic_score"] for h in s2.semantic_search("a", "q", mems("b", "a"))] == [0.75, 0.25]


class SameHashAsId:
    """A key hashed like "id": looking "id" up in a map that holds it compares
    the two, which runs this key's __eq__ (armed: it empties a list)."""

    def __init__(self, victim=None):
        self.victim = victim

    def __hash__(self):
        return hash("id")

    def __eq__(self, other):
        if self.victim is not None:
            self.victim.clear()
        return False


def test_host_code_that_empties_the_callers_list_changes_nothing(store):
    # The entries are held only by the caller's list, which a key's __eq__
    # run by the lookup of an id empties: the search answers for the entries
    # as given.
    def entries(victim=None):
        out = []
        for i in range(40):
            e = {SameHashAsId(victim): 0} if i == 7 else {}
            e.update(id=f"m{i}", content=f"memory number {i}")
            out.append(e)
        return out

    store.semantic_search("a", "memory number 3", entries(), top_k=5)  # embeds and stores every entry
    want = store.semantic_search("a", "memory number 3", entries(), top_k=5)
    assert len(want) == 5
    m = []
    m.extend(entries(m))
    got = store.semantic_search("a", "memory number 3", m, top_k=5)
    assert m == []
    key = lambda h: (h["id"], h["semantic_score"])  # noqa: E731
    assert [key(h) for h in got] == [key(h) for h in want]


class StrKey(str):
    """A str of another class: a map holding it as a key is a map of general keys."""


class Holder:
    def __init__(self, id, content):
        self.id = id
        self.content = content


def later_key(k, c):
    return {"content": c, "id": k}


def first_deleted(k, c):
    d = {"id": k, "content": c}
    del d["id"]
    d["id"] = k
    return d


def id_deleted(k, c):
    d = {"id": k, "content": c}
    del d["id"]
    return d


@pytest.mark.parametrize("make", [
    lambda k, c: {"id": k, "content": c},
    later_key,
    first_deleted,
    id_deleted,
    lambda k, c: vars(Holder(k, c)),            # a map that keeps its keys apart from its values
    lambda k, c: {7: 0, "id": k, "content": c},  # keys of other kinds
    lambda k, c: {StrKey("id"): k, "content": c},
    lambda k, c: {"id": StrKey(k), "content": c},
], ids=["first", "later", "first deleted", "id deleted", "instance map", "other keys", "key of a str class",
        "id of a str class"])
def test_ids_are_read_from_maps_of_every_layout(yb, client, root, embed_service, make):
    # Maps of every layout beside the parsed ones, mixed with maps of two
    # parses (whose keys are other objects): each id as the map's own lookup
    # gives it.
    s = yb.LocalYarbow(root, embedding_client=client, auto_embed=False)
    ids = [f"m{i}" for i in range(30)]
    for i, k in enumerate(ids):
        s.add_vector("a", k, f"text {i}")
    parsed = json.loads(json.dumps([{"id": k, "content": k} for k in ids]))
    memories = parsed[:10] + [make(k, f"about {k}") for k in ids[10:20]] + json.loads(json.dumps(parsed[20:]))
    want = ref_semantic_scores(s, "a", "text 14", memories, top_k=30, threshold=-1.0)
    assert len(want) == (20 if make is id_deleted else 30)
    assert s.semantic_search("a", "text 14", memories, top_k=30, threshold=-1.0) == want
