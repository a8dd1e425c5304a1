"""Generated queries and reflection."""

import pytest


@pytest.mark.parametrize(
    "analysis,want",
    [
        ({"keywords": ["project", "deadline", "budget", "team"], "persons": ["Orla"]},
         ["project", "deadline", "budget"]),
        ({"keywords": ["api", "key"], "persons": ["Orla"]}, ["api key", "Orla"]),
        ({"keywords": ["memory", "recall"], "persons": ["Orla"]}, ["memory", "recall", "memory recall"]),
        ({"keywords": [], "persons": ["Orla"]}, []),
        ({"persons": ["Orla"]}, []),
        ({"keywords": ["alpha"], "persons": ["ORLA", "mara", "jonas"]}, ["alpha", "ORLA", "mara"]),
        ({"keywords": ["ab"]}, []),
        ({"keywords": ["abcd", "ab", "abc", "abcdef"]}, ["abcd", "abcd ab"]),
    ],
)
def test_generated_queries(retriever, analysis, want):
    got = retriever._generate_additional_queries("ignored", analysis, [{"ignored": True}])
    assert type(got) is list and got == want


@pytest.mark.parametrize(
    "args,message",
    [
        ((None, {}, []), "Argument 'original_query' has incorrect type (expected str, got NoneType)"),
        (("q", [], []), "Argument 'query_analysis' has incorrect type (expected dict, got list)"),
        (("q", {}, ()), "Argument 'current_results' has incorrect type (expected list, got tuple)"),
    ],
)
def test_generated_queries_argument_types(retriever, args, message):
    with pytest.raises(TypeError) as e:
        retriever._generate_additional_queries(*args)
    assert str(e.value) == message


ANALYSIS = {"keywords": ["budget", "deadline"], "persons": []}  # queries: budget, deadline, budget deadline


def make(bm, store, **config):
    return bm.Brembel(store, bm.RetrievalConfig(**config))


@pytest.mark.parametrize(
    "initial,target_k,config,analysis",
    [
        ([{"id": "b", "hybrid_score": 0.1}, {"id": "a", "hybrid_score": 0.9}], 2, {}, ANALYSIS),
        ([{"id": "b", "hybrid_score": 0.1}], 5, {"max_reflection_rounds": 0}, ANALYSIS),
        ([{"id": "b", "hybrid_score": 0.1}], 5, {"max_reflection_rounds": -3}, ANALYSIS),
        ([{"id": "b", "hybrid_score": 0.1}, {"id": "a", "hybrid_score": 0.9}], 5, {}, {"persons": ["Orla"]}),
    ],
)
def test_reflection_without_a_round_keeps_the_initial_order(bm, fake_store, initial, target_k, config, analysis):
    store = fake_store(default=[{"id": "new", "hybrid_score": 1.0}])
    out = make(bm, store, **config)._retrieve_with_reflection("ag", "q", [{}], initial, analysis, target_k)
    assert out == initial and out is not initial
    assert all(x is y for x, y in zip(out, initial))
    assert store.calls == []


def test_reflection_round(bm, fake_store):
    store = fake_store({
        "budget": [{"id": "old", "hybrid_score": 0.99}, {"id": "n1", "hybrid_score": 0.8}, {"hybrid_score": 0.95},
                   {"id": "", "hybrid_score": 0.95}],
        "deadline": [{"id": "n1", "hybrid_score": 0.7}, {"id": "n2"}],
        "budget deadline": [{"id": "n3", "hybrid_score": 1}],
    })
    initial = [{"id": "old", "hybrid_score": 0.5}]
    memories = [{"id": "m"}]
    r = make(bm, store, semantic_weight=0.7, keyword_weight=0.3)
    out = r._retrieve_with_reflection("ag", "orig", memories, initial, ANALYSIS, 2)
    # One round (the count is tested before a round only): every new hit of every query.
    assert [(h["id"], h["hybrid_score"]) for h in out] == [("n3", 0.9), ("n1", 0.7200000000000001),
                                                          ("old", 0.5), ("n2", 0.0)]
    assert initial == [{"id": "old", "hybrid_score": 0.5}]
    assert [c[1] for c in store.calls] == [()] * 3
    assert [c[2] for c in store.calls] == [
        {"agent_id": "ag", "query": q, "memories": memories, "top_k": 2, "semantic_weight": 0.7,
         "keyword_weight": 0.3} for q in ("budget", "deadline", "budget deadline")]
    assert all(c[2]["memories"] is memories for c in store.calls)


def test_reflection_rounds_repeat_the_same_queries(bm, fake_store):
    class Growing(fake_store):
        """Each call of a query answers one more new hit."""

        def hybrid_search(self, **kw):
            self.calls.append(("hybrid_search", (), kw))
            n = len(self.calls)
            return [{"id": f"h{n}", "hybrid_score": n / 10}]

    store = Growing()
    r = make(bm, store, max_reflection_rounds=2)
    out = r._retrieve_with_reflection("ag", "q", [{}], [], ANALYSIS, 100)
    assert [c[2]["query"] for c in store.calls] == ["budget", "deadline", "budget deadline"] * 2
    assert [h["id"] for h in out] == ["h6", "h5", "h4", "h3", "h2", "h1"]
    assert out[0]["hybrid_score"] == 0.9 * 0.6


def test_reflection_stops_when_enough_before_the_second_round(bm, fake_store):
    store = fake_store(default=[{"id": "x", "hybrid_score": 0.5}])
    out = make(bm, store, max_reflection_rounds=5)._retrieve_with_reflection("ag", "q", [{}], [], ANALYSIS, 1)
    assert [h["id"] for h in out] == ["x"] and len(store.calls) == 3


def test_reflection_damps_the_stores_maps_in_place(bm, fake_store):
    hit = {"id": "n", "hybrid_score": 0.8}

    class One(fake_store):
        def hybrid_search(self, **kw):
            return [hit]

    out = make(bm, One())._retrieve_with_reflection("ag", "q", [{}], [], {"keywords": ["budget"]}, 3)
    assert out[0] is hit and hit["hybrid_score"] == 0.7200000000000001


def test_reflection_reads_the_weights_at_each_call(bm, fake_store):
    config = bm.RetrievalConfig()

    class Changing(fake_store):
        def hybrid_search(self, **kw):
            self.calls.append(kw["semantic_weight"])
            config.semantic_weight = 0.1
            return []

    store = Changing()
    bm.Brembel(store, config)._retrieve_with_reflection("ag", "q", [{}], [], {"keywords": ["budget", "xyz"]}, 3)
    assert store.calls[:2] == [0.6, 0.1]


@pytest.mark.parametrize("rounds", [2.0, "2", None])
def test_reflection_rounds_must_be_an_integer(bm, fake_store, rounds):
    with pytest.raises(TypeError):
        make(bm, fake_store(), max_reflection_rounds=rounds)._retrieve_with_reflection(
            "ag", "q", [{}], [], ANALYSIS, 3)


def test_reflection_target_is_truncated(bm, fake_store):
    store = fake_store()
    make(bm, store)._retrieve_with_reflection("ag", "q", [{}], [], ANALYSIS, 3.7)
    assert {type(c[2]["top_k"]) for c in store.calls} == {int} and store.calls[0][2]["top_k"] == 3


@pytest.mark.parametrize(
    "args,message",
    [
        ((1, "q", [], [], {}, 3), "Argument 'agent_id' has incorrect type (expected str, got int)"),
        (("a", None, [], [], {}, 3), "Argument 'original_query' has incorrect type (expected str, got NoneType)"),
        (("a", "q", (), [], {}, 3), "Argument 'memories' has incorrect type (expected list, got tuple)"),
        (("a", "q", [], None, {}, 3), "Argument 'initial_results' has incorrect type (expected list, got NoneType)"),
        (("a", "q", [], [], [], 3), "Argument 'query_analysis' has incorrect type (expected dict, got list)"),
        (("a", "q", [], [], {}, "3"), "Argument 'target_k' has incorrect type (expected int, got str)"),
    ],
)
def test_reflection_argument_types(retriever, args, message):
    with pytest.raises(TypeError) as e:
        retriever._retrieve_with_reflection(*args)
    assert str(e.value) == message
