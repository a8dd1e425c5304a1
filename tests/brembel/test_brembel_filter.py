"""Symbolic filter: person boost, date window, identity of hits, sorting."""

import random
from fractions import Fraction

import pytest

from brembel_ref import RefRetriever

REF = RefRetriever(None, None)
WINDOW = {"type": "last_week", "start": "2024-03-01T09:00:00", "end": "2024-03-07T09:00:00"}


def ids(hits):
    return [h["id"] for h in hits]


def test_person_boost_and_identity(retriever):
    hits = [
        {"id": "a", "hybrid_score": 0.5, "persons": ["bob"]},
        {"id": "b", "hybrid_score": 0.5, "persons": ["orla", "Orla"]},
        {"id": "c", "persons": ["ORLA"]},
        {"id": "d", "hybrid_score": 0.6},
    ]
    before = [dict(h) for h in hits]
    results = list(hits)
    out = retriever._apply_symbolic_filter(results, {"persons": ["Orla"]})
    # Named twice in a hit, boosted once per query person; no score counts as 0.
    assert ids(out) == ["b", "d", "a", "c"]
    assert [h.get("hybrid_score") for h in out] == [0.7, 0.6, 0.5, 0.2]
    # Boosted hits are copies; the others are the same maps; the input is untouched.
    assert out[0] is not hits[1] and out[3] is not hits[2]
    assert out[1] is hits[3] and out[2] is hits[0]
    assert results == hits and [dict(h) for h in hits] == before
    assert out is not results


@pytest.mark.parametrize(
    "query_persons,hit_persons,want",
    [
        (["Orla", "Orla"], ["orla"], 0.5 + 0.2 * 2),
        (["ORLA", "Mara"], ["orla", "mara", "jonas"], 0.5 + 0.2 * 2),
        (["Orla"], ["Orl"], 0.5),
        (["Orla"], ["Orla J."], 0.5),
        (["\u0130zmir"], ["i\u0307zmir"], 0.5 + 0.2),
        # A hit whose persons are null names nobody.
        (["Orla"], None, 0.5),
        (["Orla"], [], 0.5),
    ],
)
def test_person_matching(retriever, query_persons, hit_persons, want):
    hit = {"id": "x", "hybrid_score": 0.5, "persons": hit_persons}
    out = retriever._apply_symbolic_filter([hit], {"persons": query_persons})
    assert out[0]["hybrid_score"] == want
    assert (out[0] is hit) == (want == 0.5)


def test_person_boost_keeps_the_score_type_rules(retriever):
    hits = [{"id": "i", "hybrid_score": 1, "persons": ["a"]},
            {"id": "f", "hybrid_score": Fraction(1, 10), "persons": ["a"]}]
    got = retriever._apply_symbolic_filter(hits, {"persons": ["A"]})
    want = REF._apply_symbolic_filter(hits, {"persons": ["A"]})
    assert [(h["id"], h["hybrid_score"], type(h["hybrid_score"])) for h in got] == \
           [(h["id"], h["hybrid_score"], type(h["hybrid_score"])) for h in want]


@pytest.mark.parametrize(
    "hit_persons,query_persons,error",
    [([1], ["Orla"], AttributeError), (5, ["Orla"], TypeError), (["orla"], [None], AttributeError)],
)
def test_person_boost_failures(retriever, hit_persons, query_persons, error):
    with pytest.raises(error):
        retriever._apply_symbolic_filter([{"id": "x", "persons": hit_persons}], {"persons": query_persons})


def test_date_window(retriever):
    hits = [
        {"id": "first-day", "created_at": "2024-03-01T00:00:00"},
        {"id": "last-day", "created_at": "2024-03-07T23:59:59"},
        {"id": "after-z", "created_at": "2024-03-08T00:00:00Z"},
        {"id": "before", "created_at": "2024-02-29T10:00:00"},
        {"id": "timestamp", "created_at": "", "timestamp": "2024-03-02T08:00:00"},
        {"id": "created-wins", "created_at": "2024-03-03", "timestamp": "2024-01-01"},
        {"id": "none-then-old", "created_at": None, "timestamp": "2024-01-01T00:00:00"},
        {"id": "undated"},
        {"id": "words", "created_at": "yesterday"},
        {"id": "number", "created_at": 20240303},
        {"id": "date-only", "created_at": "2024-03-05"},
        # Dates as written, never converted between zones.
        {"id": "west", "created_at": "2024-03-07T23:30:00-05:00"},
        {"id": "east", "created_at": "2024-03-08T01:00:00+02:00"},
        {"id": "fraction-z", "created_at": "2024-03-04T10:00:00.123456Z"},
    ]
    out = retriever._apply_symbolic_filter(hits, {"time_filter": WINDOW})
    assert ids(out) == ["first-day", "last-day", "timestamp", "created-wins", "undated", "words", "number",
                        "date-only", "west", "fraction-z"]
    assert all(any(h is g for g in hits) for h in out)
    assert ids(out) == ids(REF._apply_symbolic_filter(hits, {"time_filter": WINDOW}))


def test_date_window_with_date_only_bounds(retriever):
    hits = [{"id": "in", "timestamp": "2024-03-01T23:00:00"}, {"id": "out", "timestamp": "2024-03-02T00:00:00"}]
    out = retriever._apply_symbolic_filter(hits, {"time_filter": {"start": "2024-03-01", "end": "2024-03-01"}})
    assert ids(out) == ["in"]


class Exploding(dict):
    def get(self, *a):
        raise RuntimeError("a hit was looked at")


@pytest.mark.parametrize(
    "time_filter,error",
    [
        ({"start": "not a date", "end": "2024-03-07"}, ValueError),
        ({"start": "2024-03-01", "end": "2024-13-01"}, ValueError),
        ({"end": "2024-03-07"}, KeyError),
        ({"start": "2024-03-01"}, KeyError),
    ],
)
def test_the_filters_own_dates_fail_before_any_hit(retriever, time_filter, error):
    with pytest.raises(error):
        retriever._apply_symbolic_filter([Exploding(id="x")], {"time_filter": time_filter})


def test_neither_persons_nor_window_sorts_a_copy(retriever):
    hits = [{"id": "a", "hybrid_score": 0.1}, {"id": "b", "hybrid_score": 0.3}, {"id": "c"},
            {"id": "d", "hybrid_score": 0.3}, {"id": "e", "hybrid_score": 0}]
    out = retriever._apply_symbolic_filter(hits, {"persons": [], "time_filter": None})
    # Stable: equal scores keep their order, a missing score counts as 0.
    assert ids(out) == ["b", "d", "a", "c", "e"]
    assert ids(hits) == ["a", "b", "c", "d", "e"]
    assert all(x is y for x, y in zip(out, [hits[1], hits[3], hits[0], hits[2], hits[4]]))


SCORES = [0.5, 1, 0.5, 2**53 + 1, float(2**53), float("nan"), True, Fraction(1, 2), -0.0, 0, 0.1 + 0.2, 0.3]


@pytest.mark.parametrize("seed", range(12))
def test_sort_order_equals_the_hosts(retriever, seed):
    rng = random.Random(seed)
    hits = []
    for i in range(rng.randint(0, 14)):
        h = {"id": i}
        if rng.random() < 0.85:
            h["hybrid_score"] = rng.choice(SCORES if seed % 2 else SCORES[:5] + SCORES[8:])
        hits.append(h)
    assert ids(retriever._apply_symbolic_filter(hits, {})) == ids(REF._apply_symbolic_filter(hits, {}))


def test_incomparable_scores_fail_as_in_the_host(retriever):
    with pytest.raises(TypeError):
        retriever._apply_symbolic_filter([{"hybrid_score": "x"}, {"hybrid_score": 1.0}], {})


@pytest.mark.parametrize(
    "args,message",
    [
        (((), {}), "Argument 'results' has incorrect type (expected list, got tuple)"),
        (([], None), "Argument 'query_analysis' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_filter_argument_types(retriever, args, message):
    with pytest.raises(TypeError) as e:
        retriever._apply_symbolic_filter(*args)
    assert str(e.value) == message
