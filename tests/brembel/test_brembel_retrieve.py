"""retrieve: argument tests, the store call, adjustment, reflection and the cut."""

import pytest


def hits(n, start=0, **extra):
    return [{"id": f"m{i}", "hybrid_score": round(1 - i / 100, 3), **extra} for i in range(start, start + n)]


MEMORIES = [{"id": "m0", "content": "x"}]


def make(bm, store, **config):
    return bm.Brembel(store, bm.RetrievalConfig(**config))


def test_no_memories_calls_nothing(bm, fake_store):
    class NoAnalysis(bm.Brembel):
        def _analyze_query(self, query):
            raise AssertionError("analysed")

    store = fake_store(default=hits(3))
    r = NoAnalysis(store, bm.RetrievalConfig())
    out = r.retrieve("ag", "Orla today", [])
    assert out == [] and type(out) is list
    assert store.calls == []


def test_store_call_is_by_name_without_threshold(bm, fake_store):
    store = fake_store(default=hits(20))
    memories = list(MEMORIES)
    out = make(bm, store, semantic_weight=0.75, keyword_weight=0.25).retrieve("ag", "show project notes", memories)
    assert len(store.calls) == 1
    name, args, kwargs = store.calls[0]
    assert name == "hybrid_search" and args == ()
    # "show project notes": keywords "project", "notes": complexity 0.45, depth 7 for 5 results.
    assert kwargs == {"agent_id": "ag", "query": "show project notes", "memories": memories, "top_k": 7,
                      "semantic_weight": 0.75, "keyword_weight": 0.25}
    assert kwargs["memories"] is memories
    assert [h["id"] for h in out] == [f"m{i}" for i in range(5)]


def test_without_persons_or_time_the_stores_order_stays(bm):
    answer = [{"id": "low", "hybrid_score": 0.1}, {"id": "high", "hybrid_score": 0.9}]

    class Fixed:
        def hybrid_search(self, **kw):
            return answer

    out = make(bm, Fixed()).retrieve("ag", "budget notes", MEMORIES)
    assert [h["id"] for h in out] == ["low", "high"]
    assert out[0] is answer[0] and out is not answer


def test_persons_and_time_adjust_the_results(bm, fake_store):
    store = fake_store(default=[
        {"id": "a", "hybrid_score": 0.5, "persons": []},
        {"id": "b", "hybrid_score": 0.4, "persons": ["orla"]},
        {"id": "old", "hybrid_score": 0.9, "created_at": "2001-01-01T00:00:00"},
    ])
    out = make(bm, store).retrieve("ag", "notes from Orla today", MEMORIES)
    assert [(h["id"], h["hybrid_score"]) for h in out] == [("b", 0.6000000000000001), ("a", 0.5)]


@pytest.mark.parametrize(
    "top_k,config,want",
    [
        (None, {}, 5),
        (0, {}, 5),
        (7.9, {}, 7),
        (True, {}, 1),
        (-2, {}, 11),  # depth -2: the store drops two of 15, the answer two more
        (None, {"final_top_k": 5.0}, 5),
        (None, {"final_top_k": 3}, 3),
        (2, {"final_top_k": "ignored"}, 2),
    ],
)
def test_result_count(bm, fake_store, top_k, config, want):
    store = fake_store(default=hits(15))
    out = make(bm, store, **config).retrieve("ag", "budget", MEMORIES, top_k)
    assert len(out) == want


def test_config_is_read_at_each_call(bm, fake_store):
    config = bm.RetrievalConfig()
    r = bm.Brembel(fake_store(default=hits(15)), config)
    assert len(r.retrieve("ag", "budget", MEMORIES)) == 5
    config.final_top_k = 2
    assert len(r.retrieve("ag", "budget", MEMORIES)) == 2


@pytest.mark.parametrize("memories", [[], MEMORIES])
def test_configured_count_of_the_wrong_kind(bm, fake_store, memories):
    with pytest.raises(TypeError) as e:
        make(bm, fake_store(), final_top_k="5").retrieve("ag", "budget", memories)
    assert str(e.value) == "Expected int, got str"


def test_configured_count_none(bm, fake_store):
    r = make(bm, fake_store(default=hits(3)), final_top_k=None)
    assert r.retrieve("ag", "budget", []) == []
    with pytest.raises(TypeError) as e:
        r.retrieve("ag", "budget", MEMORIES)
    assert str(e.value) == "Argument 'base_k' has incorrect type (expected int, got NoneType)"


REFLECT = {"budget": hits(2), "deadline": hits(3, start=10), "budget deadline": hits(3, start=20)}


@pytest.mark.parametrize(
    "argument,configured,reflected",
    [(None, False, False), (None, True, True), (False, True, False), (True, False, True)],
)
def test_reflection_switch(bm, fake_store, argument, configured, reflected):
    store = fake_store({"budget deadline": hits(2), **{k: v for k, v in REFLECT.items() if k != "budget deadline"}})
    out = make(bm, store, enable_reflection=configured).retrieve("ag", "budget deadline", MEMORIES, 4, argument)
    assert len(store.calls) == (1 + 3 if reflected else 1)
    # Reflection adds more than asked; the answer is cut to top_k.
    assert len(out) == (4 if reflected else 2)


def test_no_reflection_with_enough_results(bm, fake_store):
    store = fake_store(default=hits(6))
    make(bm, store, enable_reflection=True).retrieve("ag", "budget deadline", MEMORIES, 5)
    assert len(store.calls) == 1


def test_reflection_counts_against_the_final_count_not_the_depth(bm, fake_store):
    # Depth 7 for 5 results; the store answers 6: fewer than the depth, not fewer than 5.
    store = fake_store(default=hits(6))
    make(bm, store, enable_reflection=True).retrieve("ag", "what about the budget deadline", MEMORIES, 5)
    assert store.calls[0][2]["top_k"] > 6 and len(store.calls) == 1


class Text(str):
    pass


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        # top_k is converted first, then agent_id, query, memories, enable_reflection.
        ((1, None, None, "x", 1), {}, "Argument 'top_k' has incorrect type (expected int, got str)"),
        ((1, None, None, None, 1), {}, "Argument 'agent_id' has incorrect type (expected str, got int)"),
        (("a", Text("q"), None, None, 1), {}, "Argument 'query' has incorrect type (expected str, got Text)"),
        (("a", "q", (), None, 1), {}, "Argument 'memories' has incorrect type (expected list, got tuple)"),
        (("a", "q", [], None, 1), {}, "Argument 'enable_reflection' has incorrect type (expected bool, got int)"),
        (("a", "q", [], [5]), {}, "Argument 'top_k' has incorrect type (expected int, got list)"),
        (("a",), {}, "retrieve() takes at least 4 positional arguments (2 given)"),
        (("a", "q", [], 1, True, 1), {}, "retrieve() takes at most 6 positional arguments (7 given)"),
        (("a", "q", []), {"limit": 3}, "retrieve() got an unexpected keyword argument 'limit'"),
    ],
)
def test_argument_errors(retriever, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        retriever.retrieve(*args, **kwargs)
    assert str(e.value) == message


def test_arguments_by_name(bm, fake_store):
    store = fake_store(default=hits(9))
    out = make(bm, store).retrieve(memories=MEMORIES, query="budget", agent_id="ag", top_k=3,
                                   enable_reflection=False)
    assert len(out) == 3


def test_result_must_be_a_list(bm):
    class TupleStore:
        def hybrid_search(self, **kw):
            return tuple(hits(3))

    with pytest.raises(TypeError) as e:
        make(bm, TupleStore()).retrieve("ag", "budget", MEMORIES)
    assert str(e.value) == "Expected list, got tuple"


def test_store_failures_propagate(bm):
    class Broken:
        def hybrid_search(self, **kw):
            raise OSError("disk")

    with pytest.raises(OSError, match="disk"):
        make(bm, Broken()).retrieve("ag", "budget", MEMORIES)


def test_pass_through_searches(bm, fake_store):
    store = fake_store(default=hits(9))
    r = make(bm, store)
    memories = list(MEMORIES)
    assert len(r.search_semantic_only("ag", "q", memories)) == 5
    assert len(r.search_keyword_only("q", memories, 2.5)) == 2
    assert store.calls == [
        ("semantic_search", (), {"agent_id": "ag", "query": "q", "memories": memories, "top_k": 5}),
        ("keyword_search", (), {"query": "q", "memories": memories, "top_k": 2}),
    ]


def test_pass_through_searches_return_the_stores_list(bm):
    answer = [{"id": "x"}]

    class Fixed:
        def semantic_search(self, **kw):
            return answer

        def keyword_search(self, **kw):
            return ("not", "a", "list")

    r = make(bm, Fixed())
    assert r.search_semantic_only("ag", "q", []) is answer
    with pytest.raises(TypeError) as e:
        r.search_keyword_only("q", [])
    assert str(e.value) == "Expected list, got tuple"


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda r: r.search_semantic_only("ag", 1, []), "Argument 'query' has incorrect type (expected str, got int)"),
        (lambda r: r.search_semantic_only("ag", "q", [], "5"),
         "Argument 'top_k' has incorrect type (expected int, got str)"),
        (lambda r: r.search_keyword_only("q", None), "Argument 'memories' has incorrect type (expected list, got NoneType)"),
    ],
)
def test_pass_through_argument_types(retriever, call, message):
    with pytest.raises(TypeError) as e:
        call(retriever)
    assert str(e.value) == message
