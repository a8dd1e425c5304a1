"""The vectors.json format, byte for byte, and the reading rules."""
import json
import math
import os
import random
import struct

import pytest

ODD_FLOATS = [0.0, -0.0, -0.5, 1e-05, 0.0001, 1e16, 1e15, 123456789012345678.0, 1.5e300, 5e-324,
              2.2250738585072014e-308, 0.1, 1 / 3, -1e-7, 3.4028234663852886e+38,
              math.nan, math.inf, -math.inf]


def dumps(m):
    return json.dumps(m)  # what the file holds: one line, ", " and ": ", ASCII


def test_file_equals_host_json_for_odd_values(store, vfile):
    store.add_vector_raw("a", "h\u00e9\U0001f600\n\"", ODD_FLOATS)
    store.add_vector_raw("a", "ints", [1, -2, 0, 10**30, True, None, "x", [0.5]])
    store.add_vector_raw("a", "empty", [])
    m = store._load_vectors("a")
    data = vfile().read_bytes()
    assert data == dumps(m).encode("ascii")
    assert b"\\u00e9\\ud83d\\ude00" in data and data.endswith(b"}")
    assert b"NaN, Infinity, -Infinity" in data


def test_order_replace_keeps_place_readd_goes_last(store, vfile):
    for h in ["a1", "b2", "c3"]:
        store.add_vector_raw("a", h, [1.0])
    store.add_vector_raw("a", "a1", [2.0])
    assert vfile().read_text() == '{"a1": [2.0], "b2": [1.0], "c3": [1.0]}'
    store.delete_vector("a", "a1")
    store.add_vector_raw("a", "a1", [3.0])
    assert vfile().read_text() == '{"b2": [1.0], "c3": [1.0], "a1": [3.0]}'
    store.delete_vectors("a", ["b2", "c3", "a1"])
    assert vfile().read_text() == "{}"


def test_random_maps_equal_host_json(store, vfile):
    rng = random.Random(7)

    def rand_float():
        kind = rng.random()
        if kind < 0.5:
            return struct.unpack("f", struct.pack("f", rng.uniform(-1, 1)))[0]
        if kind < 0.9:
            return struct.unpack("d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        return rng.choice(ODD_FLOATS)

    model = {}
    for i in range(300):
        h = rng.choice(["k%d" % rng.randrange(40), "ключ%d" % rng.randrange(5)])
        if rng.random() < 0.2:
            store.delete_vector("a", h)
            model.pop(h, None)
        else:
            v = [rand_float() for _ in range(rng.randrange(0, 6))]
            store.add_vector_raw("a", h, v)
            model[h] = v
        if i % 50 == 0:
            assert vfile().read_bytes() == dumps(model).encode()
    assert vfile().read_bytes() == dumps(model).encode()


def test_file_written_by_host_json_reads_back(nm, root, vfile, client):
    m = {"z": [0.5, 1], "é": [-0.0, 1e-05], "n": [math.inf]}
    vfile().parent.mkdir(parents=True)
    vfile().write_text(json.dumps(m))
    s = nm.Nimbrel(str(root), client)
    got = s._load_vectors("a")
    assert list(got) == list(m) and got["z"] == [0.5, 1] and type(got["z"][1]) is int
    s.add_vector_raw("a", "q", [1.0])
    assert vfile().read_text() == json.dumps({**m, "q": [1.0]})


def test_null_file_is_an_empty_map_that_is_cached(nm, root, vfile, client, logs):
    vfile().parent.mkdir(parents=True)
    vfile().write_text("null")
    s = nm.Nimbrel(str(root), client)
    m = s._load_vectors("a")
    assert m == {} and s._vector_cache == {"a": m} and s._load_vectors("a") is m
    assert vfile().read_text() == "null"  # reading writes nothing
    s.add_vector_raw("a", "h", [1.0])
    assert vfile().read_text() == '{"h": [1.0]}' and logs() == []


def test_live_map_change_reaches_the_next_write(store, vfile):
    store.add_vector_raw("a", "h", [1.0, 2.0])
    v = store.get_vector("a", "h")
    v[0] = 9.5
    m = store._load_vectors("a")
    m["direct"] = [7.0]
    assert store.get_vector("a", "h") == [9.5, 2.0]
    store.add_vector_raw("a", "x", [0.5])
    assert vfile().read_text() == '{"h": [9.5, 2.0], "direct": [7.0], "x": [0.5]}'


@pytest.mark.parametrize("change", [
    lambda m: m["h"].__setitem__(0, float("0.25") * 2),     # an item replaced, another value
    lambda m: m["h"].__setitem__(2, float("0.25") * 3),     # the last item replaced, the others kept
    lambda m: m["h"].__setitem__(1, float(str(m["h"][1]))),  # an equal item of its own
    lambda m: m["h"].append(3.5),
    lambda m: m["h"].pop(),
    lambda m: m["h"].clear(),
    lambda m: m["h"].__setitem__(0, 1),                      # an integer in place of a float
    lambda m: m.__setitem__("h", list(m["h"])),              # a new list, same items
    lambda m: m.__setitem__("h", [float(x) + 1 for x in m["h"]]),
    lambda m: m.__delitem__("g"),
])
def test_every_change_of_a_cached_list_reaches_the_next_write(store, vfile, change):
    # The text of each member is kept from write to write: any change of its
    # list, made in place through the handed-out map, must drop it.
    for k in ("g", "h", "i"):
        store.add_vector_raw("a", k, [0.1, 0.2, 0.3])
    m = store._load_vectors("a")
    change(m)
    store.add_vector_raw("a", "j", [1.0])
    assert vfile().read_bytes() == dumps(m).encode()
    m["i"][0] = 7.0  # a list whose text was kept through the last write
    store.add_vector_raw("a", "j", [2.0])
    assert vfile().read_bytes() == dumps(m).encode()


def test_cold_load_then_changes_equal_host_json(nm, root, vfile, client):
    rng = random.Random(3)
    model = {f"k{i}": [rng.uniform(-1, 1) for _ in range(8)] for i in range(50)}
    vfile().parent.mkdir(parents=True)
    vfile().write_text(json.dumps(model))
    for step in range(4):
        s = nm.Nimbrel(str(root), client)  # a cold load every time
        if step % 2:
            assert s.delete_vector("a", f"k{step}")
            del model[f"k{step}"]
        else:
            v = [rng.uniform(-1, 1) for _ in range(8)]
            s.add_vector_raw("a", f"new{step}", v)
            model[f"new{step}"] = v
        assert vfile().read_bytes() == dumps(model).encode()
        s.add_vector_raw("a", "warm", [0.5])
        model["warm"] = [0.5]
        assert vfile().read_bytes() == dumps(model).encode()


def test_keys_that_are_not_text_are_written_as_host_json_does(store, vfile):
    m = store._load_vectors("a")
    store._save_vectors("a", {1: [1.0], "s": [2.0], None: [], 2.5: [0.5], True: [1]})
    assert vfile().read_text() == json.dumps({1: [1.0], "s": [2.0], None: [], 2.5: [0.5], True: [1]})
    assert m == {}


def test_large_map_formatted_in_slices_equals_host_json(store, vfile):
    rng = random.Random(11)
    pairs = [(f"{i:064x}", [rng.uniform(-1, 1) for _ in range(768)]) for i in range(720)]
    pairs[5] = ("odd", [1, "x", None])  # a member the fast path does not take
    pairs[400] = ("short", [])
    store._store_vectors_bulk("a", pairs)
    assert vfile().read_bytes() == json.dumps(dict(pairs)).encode()


def test_a_key_that_looks_like_a_member_end_starts_no_piece(nm, root, vfile, client):
    # A large file is read in pieces, each starting after what looks like a
    # member's end ('], "'); a key ending in "], " puts such a place inside the
    # key, from where the text also reads as members (each key's text as the
    # value of the one before).  A piece is kept only where the one before it
    # stopped.  About 6.5 MB: three pieces (on three or more cores), the first
    # cut inside a long key, the second inside a long value.
    pad = ", ".join(["0.5"] * 1000)
    m = {f": [{pad}, {i}.5], ": [float(i)] for i in range(650)}
    m.update({f": [{i}.25], ": [0.25] * 999 + [float(i)] for i in range(540)})
    vfile().parent.mkdir(parents=True)
    vfile().write_text(json.dumps(m))
    got = nm.Nimbrel(str(root), client)._load_vectors("a")
    assert len(got) == len(m) and got == m


# Files another writer laid out otherwise than the store writes them: the
# first change after a cold load still writes the host's json bytes (the
# texts as read, and the file's own start, are used only where they are the
# writer's own).
LAYOUTS = {
    "own": json.dumps,
    "tight": lambda m: json.dumps(m, separators=(",", ":")),
    "same-width": lambda m: json.dumps(m, separators=(", ", ":\t")),
    "indented": lambda m: json.dumps(m, indent=1),
    "number": lambda m: json.dumps(m).replace("[0.5, 1.25]", "[0.50, 1.25]"),
    "raw-key": lambda m: json.dumps(m, ensure_ascii=False),
    "spaced-end": lambda m: json.dumps(m)[:-1] + " }",
    "newline-end": lambda m: json.dumps(m) + "\n",
}


@pytest.mark.parametrize("change", ["add", "replace-first", "replace-middle", "delete-first", "delete-middle",
                                    "delete-last"])
@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_first_change_after_a_cold_load_of_another_layout_equals_host_json(nm, root, vfile, client, layout, change):
    # The member a layout writes otherwise sits in the middle: a change before
    # it leaves it in the file's unchanged end, one after it in the start.
    row = lambda i: [i + 0.5, -1e-05, 0.1]  # noqa: E731
    model = {**{f"k{i}": row(i) for i in range(20)}, "é0": [0.5, 1.25], **{f"k{i}": row(i) for i in range(20, 40)}}
    vfile().parent.mkdir(parents=True)
    vfile().write_text(LAYOUTS[layout](model), encoding="utf-8")
    s = nm.Nimbrel(str(root), client)
    assert s._load_vectors("a") == model
    if change == "add":
        s.add_vector_raw("a", "new", [2.5])
        model["new"] = [2.5]
    elif change.startswith("replace"):
        key = "k0" if change == "replace-first" else "k30"
        s.add_vector_raw("a", key, [3.5])
        model[key] = [3.5]
    else:
        key = {"delete-first": "k0", "delete-middle": "k30", "delete-last": "k39"}[change]
        assert s.delete_vector("a", key)
        del model[key]
    assert vfile().read_bytes() == dumps(model).encode()


def test_a_file_changed_in_place_after_the_load_is_read_before_the_first_change(nm, root, vfile, client):
    model = {f"k{i}": [i + 0.25, 0.5] for i in range(30)}
    vfile().parent.mkdir(parents=True)
    vfile().write_text(json.dumps(model))
    s = nm.Nimbrel(str(root), client)
    s._load_vectors("a")
    # Another writer rewrites the start of the same file in place (same size).
    with open(vfile(), "r+b") as f:
        f.write(json.dumps({"k0": [9.25, 0.5]})[:-1].encode())
    st = os.stat(vfile())
    os.utime(vfile(), ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    model["k0"] = [9.25, 0.5]
    s.add_vector_raw("a", "new", [1.5])
    model["new"] = [1.5]
    assert vfile().read_bytes() == dumps(model).encode()
