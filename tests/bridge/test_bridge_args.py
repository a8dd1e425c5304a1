"""Argument and result checks: exact types, truncation convention, host-style messages."""
import decimal
import fractions
import math

import pytest

import _probe as p


class S(str):
    pass


class I(int):
    pass


class D(dict):
    pass


class L(list):
    pass


class F(float):
    pass


class Index:
    """A number by __index__ alone, as integer-like extension types are."""
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class AsFloat:
    """A number by __float__ alone."""
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def msg(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("kind, value, expected, got", [
    ("str", 3, "str", "int"),
    ("str", b"x", "str", "bytes"),
    ("str", None, "str", "NoneType"),
    ("str", S("x"), "str", "S"),
    ("opt_str", S("x"), "str", "S"),
    ("list", (1,), "list", "tuple"),
    ("list", L(), "list", "L"),
    ("opt_list", L(), "list", "L"),
    ("dict", D(), "dict", "D"),
    ("dict", [], "dict", "list"),
    ("opt_dict", D(), "dict", "D"),
    ("int_exact", True, "int", "bool"),
    ("int_exact", I(3), "int", "I"),
    ("int_exact", 3.0, "int", "float"),
    ("int_exact", None, "int", "NoneType"),
    ("opt_int_exact", "3", "int", "str"),
    ("int_trunc", "3", "int", "str"),
    ("int_trunc", None, "int", "NoneType"),
    ("int_trunc", [1], "int", "list"),
    ("float", "1.5", "float", "str"),
    ("float", None, "float", "NoneType"),
    ("opt_bool", 1, "bool", "int"),
    ("opt_bool", "yes", "bool", "str"),
])
def test_wrong_type_message(kind, value, expected, got):
    with pytest.raises(TypeError) as ei:
        p.check(kind, value, "file_path")
    assert str(ei.value) == msg("file_path", expected, got)


@pytest.mark.parametrize("kind, value, want", [
    ("str", "x", "x"),
    ("opt_str", None, None),
    ("list", [1], [1]),
    ("opt_list", None, None),
    ("dict", {"a": 1}, {"a": 1}),
    ("opt_dict", None, None),
    ("int_exact", 10 ** 30, 10 ** 30),
    ("opt_int_exact", None, None),
    ("int_trunc", 10 ** 30, 10 ** 30),
    ("int_trunc", True, 1),
    ("int_trunc", False, 0),
    ("int_trunc", I(7), 7),
    ("int_trunc", 3.9, 3),
    ("int_trunc", -3.9, -3),
    ("int_trunc", -0.5, 0),
    ("int_trunc", 1e20, 100000000000000000000),
    ("int_trunc", F(2.5), 2),
    ("int_trunc", fractions.Fraction(-7, 2), -3),
    ("int_trunc", decimal.Decimal("3.9"), 3),
    ("int_trunc", Index(-7), -7),
    ("int_trunc", AsFloat(-7.9), -7),
    ("int64_trunc", Index(2 ** 40), 2 ** 40),
    ("int64_trunc", 2 ** 63 - 1, 2 ** 63 - 1),
    ("int64_trunc", -2.9, -2),
    ("float", 3, 3.0),
    ("float", True, 1.0),
    ("float", F(1.5), 1.5),
    ("float", fractions.Fraction(1, 4), 0.25),
    ("opt_bool", None, None),
    ("opt_bool", True, True),
    ("opt_bool", False, False),
    ("truth", [], False),
    ("truth", "x", True),
    ("return_dict", {"a": 1}, {"a": 1}),
    ("return_dict", None, None),
    ("return_list", [], []),
    ("return_list", None, None),
])
def test_accepted(kind, value, want):
    got = p.check(kind, value, "n")
    assert got == want and type(got) is type(want)


def test_int_trunc_takes_numpy_scalars():
    np = pytest.importorskip("numpy")
    cases = [(np.int64(5), 5), (np.uint8(200), 200), (np.float32(-2.5), -2), (np.float64(2.9), 2), (np.bool_(True), 1)]
    for value, want in cases:
        got = p.check("int_trunc", value, "n")
        assert got == want and type(got) is int


def test_exact_values_are_passed_on_by_identity():
    for kind, v in [("str", "abc"), ("list", [1]), ("dict", {}), ("int_exact", 10 ** 40)]:
        assert p.check(kind, v, "n") is v


@pytest.mark.parametrize("kind, value, exc, text", [
    ("int_trunc", math.nan, ValueError, "cannot convert float NaN to integer"),
    ("int_trunc", math.inf, OverflowError, "cannot convert float infinity to integer"),
    ("int_trunc", -math.inf, OverflowError, "cannot convert float infinity to integer"),
    ("int64_trunc", 2 ** 63, OverflowError, None),
    ("int64_exact", -(2 ** 63) - 1, OverflowError, None),
    ("float", 10 ** 400, OverflowError, None),
])
def test_numeric_failures_like_host(kind, value, exc, text):
    with pytest.raises(exc) as ei:
        p.check(kind, value, "n")
    if text is not None:
        assert str(ei.value) == text
        with pytest.raises(exc, match=text):  # the host's int() says the same
            int(value)


@pytest.mark.parametrize("kind, value, text", [
    ("return_dict", [], "Expected dict, got list"),
    ("return_dict", D(), "Expected dict, got D"),
    ("return_list", {}, "Expected list, got dict"),
    ("return_list", (), "Expected list, got tuple"),
])
def test_return_checks(kind, value, text):
    with pytest.raises(TypeError, match=f"^{text}$"):
        p.check(kind, value, "load")


def test_type_name_is_the_hosts():
    assert [p.check("type_name", v, "n") for v in (None, 1, True, S(), 1.0, b"")] == \
        ["NoneType", "int", "bool", "S", "float", "bytes"]
