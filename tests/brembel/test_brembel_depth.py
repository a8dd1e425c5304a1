"""Complexity estimate and dynamic search depth, in exact binary floating point."""

from decimal import Decimal
from fractions import Fraction

import pytest

from brembel_ref import RefRetriever

REF = RefRetriever(None, None)


@pytest.mark.parametrize(
    "query,keywords,persons,time_filter,want",
    [
        ("", [], [], None, 0.0),
        ("   ", [], [], None, 0.0),
        # "show" counts as a question through "how".
        ("show project notes", ["project"], [], None, 0.0 + 0.15 + 0.1 + 0.1),
        ("whole story", [], [], None, 0.0 + 0.1 + 0.0 + 0.1),
        ("who,", [], ["X"], {"type": "today"}, 0.5499999999999999),
        # Every cap reached: just below 1.0.
        ("who met Orla, Mara and Jonas at noon", ["a", "b", "c"], ["Orla", "Mara"], {"t": 1}, 0.9999999999999999),
        ("w " * 30, list("abcdefghijklmnop"), list("abcdefgh"), {"t": 1}, 0.3 + 0.2 + 0.2 + 0.1),
        # The conjunction needs its blanks; a comma anywhere counts.
        ("And then", [], [], None, 0.1),
        ("Tea AND cake", [], [], None, 0.15 + 0.0 + 0.1),
        ("a, b", [], [], None, 0.1 + 0.0 + 0.1),
        # An empty time filter adds nothing; one person and two persons both add 0.2.
        ("x", [], [], {}, 0.05),
        ("x", [], ["A"], None, 0.05 + 0.0 + 0.2),
        ("x", [], ["A", "B"], None, 0.05 + 0.0 + 0.2),
        ("x y z", ["k"] * 7, [], None, 0.0 + 0.15 + 0.2),
        ("one\u00a0two\u2028three", ["k"], [], None, 0.0 + 0.15 + 0.1),
    ],
)
def test_complexity_exact(retriever, query, keywords, persons, time_filter, want):
    got = retriever._estimate_complexity(query, keywords, persons, time_filter)
    assert type(got) is float
    assert got == want == REF._estimate_complexity(query, keywords, persons, time_filter)
    assert got.hex() == want.hex()


def test_complexity_by_name(retriever):
    assert retriever._estimate_complexity(query="who,", keywords=[], persons=["X"],
                                          time_filter={"a": 1}) == 0.5499999999999999


@pytest.mark.parametrize(
    "args,message",
    [
        ((None, [], [], None), "Argument 'query' has incorrect type (expected str, got NoneType)"),
        (("q", (), [], None), "Argument 'keywords' has incorrect type (expected list, got tuple)"),
        (("q", [], None, None), "Argument 'persons' has incorrect type (expected list, got NoneType)"),
        (("q", [], [], []), "Argument 'time_filter' has incorrect type (expected dict, got list)"),
    ],
)
def test_complexity_argument_types(retriever, args, message):
    with pytest.raises(TypeError) as e:
        retriever._estimate_complexity(*args)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "analysis,base_k,want",
    [
        ({"complexity": 0.0}, 5, 5),
        ({"complexity": 0.35}, 5, 6),
        ({"complexity": 0.5}, 5, 7),
        ({"complexity": 0.9999999999999999}, 5, 10),
        ({"complexity": 0.5499999999999999}, 20, 30),
        ({}, 5, 7),
        ({}, 1, 1),
        ({"complexity": 0.5}, 5.9, 7),
        ({"complexity": 0.5}, True, 1),
        ({"complexity": 2.5}, 4, 12),
        ({"complexity": -1.0}, 5, 5),
        ({"complexity": 1}, 3, 6),
        ({"complexity": True}, 3, 6),
        ({"complexity": Fraction(1, 3)}, 9, 12),
        ({"complexity": 0.5}, 0, 0),
        ({"complexity": 0.5}, -4, -4),
        ({"complexity": 0.5}, 10**20, 150000000000000000000),
    ],
)
def test_dynamic_depth(retriever, analysis, base_k, want):
    got = retriever._compute_dynamic_k(analysis, base_k)
    assert type(got) is int
    assert got == want == REF._compute_dynamic_k(analysis, int(base_k))


@pytest.mark.parametrize(
    "complexity,error",
    [("x", TypeError), (None, TypeError), (Decimal("0.5"), TypeError), (float("nan"), ValueError),
     (float("inf"), OverflowError)],
)
def test_dynamic_depth_failures_are_the_hosts(retriever, complexity, error):
    with pytest.raises(error) as got:
        retriever._compute_dynamic_k({"complexity": complexity}, 5)
    with pytest.raises(error) as want:
        REF._compute_dynamic_k({"complexity": complexity}, 5)
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize(
    "args,message",
    [
        (([], 5), "Argument 'query_analysis' has incorrect type (expected dict, got list)"),
        (({}, "5"), "Argument 'base_k' has incorrect type (expected int, got str)"),
        (({}, None), "Argument 'base_k' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_dynamic_depth_argument_types(retriever, args, message):
    with pytest.raises(TypeError) as e:
        retriever._compute_dynamic_k(*args)
    assert str(e.value) == message
