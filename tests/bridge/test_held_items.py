"""Held list items: a kept copy of a list stays valid exactly while the list
holds the very same objects, whatever form the addresses are kept in and
whichever kernel compares them."""

import pytest

import _probe

LEVELS = ["base", "avx2"]


def sequential(n):
    return [float(i) + 0.5 for i in range(n)]


def spread(n):
    # Items made far apart: a few megabytes of other floats between each.
    keep, out = [], []
    for i in range(n):
        out.append(float(i) + 0.25)
        keep.append([float(j) for j in range(40_000)])
    return out


def with_static(n):
    # Objects of the interpreter's own image beside heap floats.
    return [None if i % 3 == 0 else float(i) for i in range(n)]


def changes(items):
    n = len(items)
    other = float("nan")
    yield "the same list", items, True
    yield "a new list of the same objects", list(items), True
    yield "a tuple of them", tuple(items), False
    yield "one longer", items + [other], False
    if n:
        yield "one shorter", items[:-1], False
    for at in sorted({0, 1, n // 2, n - 5, n - 2, n - 1}):
        if 0 <= at < n:
            changed = list(items)
            changed[at] = changed[at] * 1.0 if changed[at] is not None else 0.0
            assert changed[at] is not items[at]
            yield f"item {at} an equal new object", changed, False
    if n >= 2:
        swapped = list(items)
        swapped[0], swapped[-1] = swapped[-1], swapped[0]
        yield "first and last swapped", swapped, swapped == items and swapped[0] is items[0]


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("make", [sequential, spread, with_static], ids=lambda f: f.__name__)
@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 9, 768])
def test_same_exactly_while_the_objects_are_the_same(make, n, level):
    if make is spread and n > 9:
        n = 9
    items = make(n)
    for what, now, want in changes(items):
        width, same = _probe.held_items_same(items, now, level)
        assert same is want, (what, width)


def test_the_narrowest_form_that_fits_is_kept():
    # Objects of the image and of the heap are far apart: whole addresses.
    assert _probe.held_items_same(with_static(9), [], "base")[0] == 8
    # Floats made one after another sit close together, at one distance
    # from each other but where the allocator starts a new block: runs of
    # one gap with the host's small-object allocator (else gaps or offsets).
    assert _probe.held_items_same(sequential(768), [], "base")[0] in (0, 2, 4)


@pytest.mark.parametrize("level", LEVELS)
def test_runs_of_one_gap(level):
    # One object repeated: one gap (none) throughout, kept as runs; then two
    # stretches of one object each.
    x, y = float("1.5"), float("2.5")
    for items in ([x] * 768, [x] * 400 + [y] * 368):
        assert _probe.held_items_same(items, list(items), level) == (0, True)
        for at in (1, 3, 4, 399, 400, 401, 767):
            changed = list(items)
            changed[at] = y if changed[at] is x else x
            assert _probe.held_items_same(items, changed, level) == (0, False), at
        assert _probe.held_items_same(items, items[::-1], level) == (0, items[0] is items[-1])
