import gc
import math
import random
from fractions import Fraction

import pytest


def as_list(v):
    return [float(x) for x in v.tolist()]


def test_norm_and_dot_of_floats(emb, form):
    v = emb.create_vector([3.0, 4.0])
    assert emb.vector_norm(v) == 5.0 and type(emb.vector_norm(v)) is float
    assert emb.vector_dot(v, v) == 25.0 and type(emb.vector_dot(v, v)) is float
    assert len(v) == 2


def test_integer_elements_stay_integers_only_in_plain_form(emb, form):
    v = emb.create_vector([3, 4])
    dot = emb.vector_dot(v, v)
    if form == "plain":
        assert v.tolist() == [3, 4] and all(type(x) is int for x in v.tolist())
        assert dot == 25 and type(dot) is int
    else:
        assert v.tolist() == [3.0, 4.0] and all(type(x) is float for x in v.tolist())
        assert dot == 25.0 and type(dot) is float


def test_array_form_is_float32(emb):
    if not emb.HAS_NUMPY:
        pytest.skip("numpy is not available")
    v = emb.create_vector([0.1, 2])
    assert v.dtype.name == "float32"
    assert v.tolist()[0] == float(v[0]) != 0.1  # the single-precision value, widened


def test_plain_vector_owns_a_copy_but_tolist_is_its_own_list(emb):
    source = [1.0, 2.0]
    v = emb.PythonVector(source)
    source.append(3.0)
    assert len(v) == 2
    v.tolist().append(9.0)
    assert len(v) == 3 and v[-1] == 9.0
    assert v.tolist() is v.data


def test_division_makes_a_new_vector(emb, form):
    v = emb.create_vector([2.0, 4.0, -6.0])
    half = v / 2
    assert as_list(half) == [1.0, 2.0, -3.0]
    assert as_list(v) == [2.0, 4.0, -6.0]
    assert half is not v


def test_plain_division(emb):
    v = emb.PythonVector([1, 2.5, True])
    q = v / 4
    assert type(q) is emb.PythonVector
    assert q.tolist() == [0.25, 0.625, 0.25]
    assert (emb.PythonVector([0.1, 0.7]) / 0.3).tolist() == [0.1 / 0.3, 0.7 / 0.3]
    with pytest.raises(ZeroDivisionError):
        v / 0


def test_zeros(emb, form):
    assert as_list(emb.zeros_vector(3.9)) == [0.0, 0.0, 0.0]
    assert as_list(emb.zeros_vector(True)) == [0.0]
    with pytest.raises(TypeError, match=r"^Argument 'size' has incorrect type \(expected int, got str\)$"):
        emb.zeros_vector("3")
    if form == "array":
        with pytest.raises(ValueError):
            emb.zeros_vector(-2)
    else:
        assert emb.zeros_vector(-2).tolist() == []


@pytest.mark.parametrize("size", [0, -2])
def test_plain_zeros_of_nothing(emb, size):
    assert emb.PythonVector.zeros(size).tolist() == []


@pytest.mark.parametrize(
    "call, name, got",
    [
        (lambda e: e.create_vector((1.0, 2.0)), "data", "tuple"),
        (lambda e: e.create_vector(None), "data", "NoneType"),
        (lambda e: e.create_vector(type("L", (list,), {})([1.0])), "data", "L"),
        (lambda e: e.PythonVector((1.0,)), "data", "tuple"),
        (lambda e: e.PythonVector.from_list("ab"), "data", "str"),
        (lambda e: e.stack_vectors((e.create_vector([1.0]),)), "vectors", "tuple"),
    ],
)
def test_list_arguments_are_exact_lists(emb, form, call, name, got):
    with pytest.raises(TypeError) as err:
        call(emb)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected list, got {got})"


def test_plain_indexing_and_iteration(emb):
    v = emb.PythonVector([1.0, 2.0, 3.0, 4.0])
    assert v[-1] == 4.0
    part = v[1:3]
    assert part == [2.0, 3.0] and type(part) is list
    with pytest.raises(IndexError):
        v[4]
    with pytest.raises(TypeError):
        v[1.0]
    assert list(v) == [1.0, 2.0, 3.0, 4.0]
    assert emb.PythonVector([0.0] * 768).shape == (768,)


def test_plain_vectors_compare_by_identity(emb):
    a, b = emb.PythonVector([1.0]), emb.PythonVector([1.0])
    assert a != b and a == a
    assert len({a, b}) == 2


def test_dot_of_unequal_lengths(emb, form):
    a, b = emb.create_vector([1.0, 2.0, 3.0]), emb.create_vector([4.0, 5.0])
    if form == "plain":
        assert emb.vector_dot(a, b) == 14.0
    else:
        with pytest.raises(ValueError):
            emb.vector_dot(a, b)


def test_empty_vectors(emb, form):
    e = emb.create_vector([])
    assert emb.vector_norm(e) == 0.0 and type(emb.vector_norm(e)) is float
    assert emb.vector_dot(e, e) == 0


def test_stack(emb, form):
    if form == "plain":
        empty = []
        assert emb.stack_vectors(empty) is empty
        vs = [emb.create_vector([1.0]), emb.create_vector([2.0, 3.0])]
        assert emb.stack_vectors(vs) is vs
        return
    import numpy as np

    with pytest.raises(ValueError):
        emb.stack_vectors([])
    rows = [emb.create_vector([float(i)] * 768) for i in range(3)]
    batch = emb.stack_vectors(rows)
    assert batch.shape == (3, 768) and batch.dtype == np.float32
    assert [row[0] for row in batch.tolist()] == [0.0, 1.0, 2.0]


def test_norm_of_a_plain_list(emb, form):
    if form == "array":
        assert emb.vector_norm([3.0, 4.0]) == 5.0
    else:
        with pytest.raises(AttributeError):
            emb.vector_norm([3.0, 4.0])


@pytest.mark.parametrize("seed", range(5))
def test_plain_sums_equal_the_hosts(emb, seed):
    rnd = random.Random(seed)
    a = [rnd.uniform(-1, 1) * 10 ** rnd.randint(-8, 8) for _ in range(500)]
    b = [rnd.uniform(-1, 1) for _ in range(500)]
    va, vb = emb.PythonVector(a), emb.PythonVector(b)
    assert emb.PythonVector.dot(va, vb) == sum(x * y for x, y in zip(a, b))
    assert emb.PythonVector.norm(va) == math.sqrt(sum(x * x for x in a))


def test_plain_sums_of_mixed_numbers(emb):
    data = [1, 0.1, True, Fraction(1, 3), 2**70]
    v = emb.PythonVector(data)
    assert emb.PythonVector.dot(v, v) == sum(x * x for x in data)
    assert emb.PythonVector.norm(v) == math.sqrt(sum(x * x for x in data))
    assert emb.PythonVector.dot(emb.PythonVector([0.1] * 10), emb.PythonVector([1.0] * 10)) == sum([0.1] * 10)


def test_plain_vector_takes_part_in_cycle_collection(emb):
    v = emb.PythonVector([])
    v.tolist().append(v)
    assert any(r is v.data for r in gc.get_referents(v))


def test_docstrings(emb):
    assert emb.create_vector.__doc__ == "Create a vector using numpy if available, otherwise pure Python."
    assert emb.zeros_vector.__doc__ == "Create a zero vector."
    assert emb.vector_norm.__doc__ == "Calculate vector norm."
    assert emb.vector_dot.__doc__ == "Calculate dot product."
    assert emb.stack_vectors.__doc__ == "Stack vectors into a 2D array."
    assert emb.PythonVector.__doc__ == "Pure Python vector implementation when numpy is not available."


def test_functions_take_arguments_by_name(emb, form):
    v = emb.create_vector(data=[3.0, 4.0])
    assert emb.vector_dot(a=v, b=v) == 25.0
    assert emb.vector_norm(v=v) == 5.0
    assert len(emb.zeros_vector(size=2)) == 2
    assert emb.PythonVector.dot(a=emb.PythonVector(data=[2.0]), b=emb.PythonVector([3.0])) == 6.0
    with pytest.raises(TypeError):
        emb.create_vector([1.0], data=[1.0])
