"""Hybrid search: depth, normalisation, merge order and key order."""

import pytest


@pytest.fixture
def hstore(yb, fixed_client, root):
    c = fixed_client({
        "tea cup": [1, 0, 0],
        "t s1": [1, 0, 0],       # semantic 1.0
        "t s2": [1, 1, 0],       # semantic 0.707
        "tea cup now": [0, 0, 1],  # keyword hit, semantic 0
        "t none": [0, 1, 0],
    })
    return yb.LocalYarbow(root, embedding_client=c)


MEM = [
    {"id": "k1", "content": "tea cup now", "importance": 0.5},
    {"id": "s1", "content": "t s1"},
    {"id": "s2", "content": "t s2"},
    {"content": "tea cup"},  # a keyword hit without id: left out of the merge
]


def test_merge_normalisation_and_key_order(hstore):
    hits = hstore.hybrid_search("a", "tea cup", MEM, top_k=5)
    assert [h["id"] for h in hits] == ["s1", "s2", "k1"]
    s1, s2, k1 = hits
    assert (s1["hybrid_score"], s1["semantic_score"], s1["keyword_score"]) == (0.6, 1.0, 0.0)
    assert (k1["hybrid_score"], k1["semantic_score"], k1["keyword_score"]) == (0.4, 0.0, 1.0)
    assert s2["semantic_score"] == 0.707 and s2["hybrid_score"] == round(0.6 * (2 ** -0.5), 3)
    # The source hit decides the key order: semantic hits first had "semantic_score".
    assert list(s1) == ["id", "content", "semantic_score", "hybrid_score", "keyword_score"]
    # k1 was found by both: its source is the semantic hit.
    assert list(k1) == ["id", "content", "importance", "semantic_score", "hybrid_score", "keyword_score"]


def test_keyword_only_hits_keep_their_own_key_order(yb, fixed_client, root):
    s = yb.LocalYarbow(root, embedding_client=fixed_client({"tea": [1, 0, 0]}), auto_embed=False)
    hits = s.hybrid_search("a", "tea", [{"id": "k", "content": "tea"}, {"id": "x", "content": "no"}])
    assert hits == [{"id": "k", "content": "tea", "keyword_score": 1.0, "hybrid_score": 0.4, "semantic_score": 0.0}]
    assert list(hits[0]) == ["id", "content", "keyword_score", "hybrid_score", "semantic_score"]


def test_all_zero_semantic_scores_normalise_to_zero(yb, fixed_client, root):
    s = yb.LocalYarbow(root, embedding_client=fixed_client())  # every vector is zeros
    hits = s.hybrid_search("a", "tea", [{"id": "a", "content": "x"}, {"id": "b", "content": "tea"}], top_k=5)
    assert [(h["id"], h["semantic_score"], h["keyword_score"], h["hybrid_score"]) for h in hits] == [
        ("b", 0.0, 1.0, 0.4), ("a", 0.0, 0.0, 0.0)]


def test_ties_come_back_in_merge_order_and_threshold(yb, fixed_client, root):
    s = yb.LocalYarbow(root, embedding_client=fixed_client({"q": [1, 0, 0], "t a": [1, 0, 0], "t b": [1, 0, 0]}))
    mem = [{"id": "b", "content": "t b"}, {"id": "a", "content": "t a"}]
    assert [h["id"] for h in s.hybrid_search("a", "q", mem)] == ["b", "a"]
    assert s.hybrid_search("a", "q", mem, threshold=0.6000001) == []
    assert len(s.hybrid_search("a", "q", mem, threshold=0.6)) == 2
    # A negative top_k gives a negative depth: both sides drop everything.
    assert s.hybrid_search("a", "q", mem, top_k=-1) == []
    assert s.hybrid_search("a", "q", mem, semantic_weight=2, keyword_weight=True)[0]["hybrid_score"] == 2.0


def test_depth_is_three_times_top_k_at_most_the_list(yb, fixed_client, root):
    calls = []

    class Recording(yb.LocalYarbow):
        def semantic_search(self, agent_id, query, memories, top_k=5, threshold=0.0):
            calls.append(("semantic", top_k, threshold))
            return super().semantic_search(agent_id, query, memories, top_k, threshold)

        def keyword_search(self, query, memories, top_k=5):
            calls.append(("keyword", top_k))
            return super().keyword_search(query, memories, top_k)

    s = Recording(root, embedding_client=fixed_client())
    mem = [{"id": str(i), "content": "x"} for i in range(4)]
    s.hybrid_search("a", "q", mem, top_k=5)
    s.hybrid_search("a", "q", mem, top_k=1)
    assert calls == [("semantic", 4, 0.0), ("keyword", 4), ("semantic", 3, 0.0), ("keyword", 3)]


def test_hybrid_with_the_real_client_matches_its_parts(store):
    mem = [{"id": f"m{i}", "content": f"tea cup number {i}" if i % 3 else f"coffee {i}"} for i in range(30)]
    hits = store.hybrid_search("a", "tea cup", mem, top_k=7)
    sem = {h["id"]: h["semantic_score"] for h in store.semantic_search("a", "tea cup", mem, top_k=21)}
    key = {h["id"]: h["keyword_score"] for h in store.keyword_search("tea cup", mem, top_k=21)}
    smax = max(sem.values()) or 1.0
    kmax = max(key.values()) or 1.0
    order = list(sem) + [i for i in key if i not in sem]
    want = []
    for i in order:
        s, k = sem.get(i, 0.0) / smax, key.get(i, 0.0) / kmax
        want.append((i, round(0.6 * s + 0.4 * k, 3), round(s, 3), round(k, 3)))
    want.sort(key=lambda w: w[1], reverse=True)
    assert [(h["id"], h["hybrid_score"], h["semantic_score"], h["keyword_score"]) for h in hits] == want[:7]


def test_argument_kinds(store):
    for kwargs, name in [({"semantic_weight": "x"}, "semantic_weight"), ({"top_k": None}, "top_k"),
                         ({"threshold": []}, "threshold"), ({"memories": ()}, "memories")]:
        args = {"agent_id": "a", "query": "q", "memories": [], **kwargs}
        with pytest.raises(TypeError, match=f"'{name}'"):
            store.hybrid_search(**args)
    with pytest.raises(ValueError, match="agent_id"):
        store.hybrid_search("", "q", [])
