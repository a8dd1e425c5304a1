"""Reading vector files: a first read gives exactly what the host's json.load
gives (large files are read in pieces on several threads), and a read after
another writer's change keeps the very lists of the members whose text did
not change while taking the new content of the others."""
import json
import os
import random
import struct

import pytest
from fast_paths import FAST

DIM = 768


def vectors(n, seed=1, dim=DIM):
    rng = random.Random(seed)
    f32 = lambda x: struct.unpack("f", struct.pack("f", x))[0]  # noqa: E731
    return {f"{i:064x}": [f32(rng.gauss(0.0, 0.036)) for _ in range(dim)] for i in range(n)}


def replace(path, data):
    """Another writer's rewrite: a new file renamed over the old one."""
    tmp = str(path) + ".other"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def exact(v):
    """A value with its types and float bits spelled out (NaN equals NaN, -0.0 differs from 0.0)."""
    if isinstance(v, float):
        return ("f", struct.pack("<d", v))
    if isinstance(v, dict):
        return ("d", [(k, exact(x)) for k, x in v.items()])
    if isinstance(v, list):
        return ("l", [exact(x) for x in v])
    return (type(v).__name__, v)


AWKWARD = [
    # (text of the value, why)
    "[5e-324, 2.2250738585072014e-308, 1e-310, 4.9406564584124654e-324]",  # subnormals, the least normal
    "[-0.0, 0.0, -0.0e0, 0e-5]",  # signed zeros
    "[1e308, 1.7976931348623157e308, -1.7976931348623157e+308]",
    "[1, -0, 0, 12345678901234567890123, 2.5]",  # integers written without a dot
    "[1e5, 1E+5, 1.5e-7, 2e22, 1.0E-4, 123456789012345678901234567890.0]",  # exponents and long digits
    "[NaN, Infinity, -Infinity]",
    "[1e400, -1e400, 1e-400]",  # beyond the double's range
    "[0.1000000000000000055511151231257827, 0.30000000000000004, 3.0000000000000004]",
    "[]",
    "[ 0.5 ,\n  -0.25\t]",
]


def awkward_document(many):
    """A vector map with awkward members spread among many plain ones (text, not json.dumps)."""
    parts = [f"{json.dumps(k)}: {json.dumps(v)}" for k, v in vectors(many, seed=3, dim=64).items()]
    for j, text in enumerate(AWKWARD):
        parts.insert(j * len(parts) // len(AWKWARD), f'"odd{j}": {text}')
    parts.append('"caf\\u00e9": [1.5]')  # an escaped key
    parts.append('"na\u00efve \\"q\\"": [2.5]')  # raw non-ASCII and escaped quotes
    parts.append('"dup": [1.0]')
    parts.append('"x": [3.5]')
    parts.append('"dup": [2.0, 3.0]')  # a repeated key: the last value at the first place
    return ("{" + ",\n ".join(parts) + "}").encode("utf-8")


@pytest.mark.parametrize("many", [0, 20, 9000], ids=["small", "one-piece", "pieces"])
def test_first_read_equals_the_hosts_json_and_writes_stay_the_hosts(nm, root, vfile, client, many):
    data = awkward_document(many)
    vfile().parent.mkdir(parents=True)
    vfile().write_bytes(data)
    want = json.loads(data.decode("utf-8"))
    s = nm.Nimbrel(str(root), client)
    assert exact(s._load_vectors("a")) == exact(want)
    # The texts kept from the read are used only where they are the writer's own.
    s.add_vector_raw("a", "new", [0.5])
    want["new"] = [0.5]
    assert vfile().read_bytes() == json.dumps(want).encode()
    assert exact(nm.Nimbrel(str(root), client)._load_vectors("a")) == exact(want)


def loaded(nm, root, vfile, client, model, start):
    """A store and its map of `model`, read from a file it wrote itself ("written") or found ("read")."""
    s = nm.Nimbrel(str(root), client)
    if start == "written":
        s._store_vectors_bulk("a", list(model.items()))
    else:
        vfile().parent.mkdir(parents=True)
        vfile().write_bytes(json.dumps(model).encode())
    return s, s._load_vectors("a")


@pytest.mark.parametrize("start", ["read", "written"])
def test_reread_keeps_unchanged_lists_and_takes_the_changes(nm, root, vfile, client, start):
    # (The kept lists' identity only while the kept texts are on.)
    model = vectors(300)  # about 5 MB: read in pieces
    keys = list(model)
    s, m = loaded(nm, root, vfile, client, model, start)
    lists = {k: m[k] for k in keys}

    def read_after(new, same=False):
        replace(vfile(), json.dumps(new).encode())
        got = s._load_vectors("a")
        # A read never changes a map it handed out: a new map unless the members are the same.
        assert got is not m if not same else (got is m or not FAST)
        assert exact(got) == exact(nm.Nimbrel(str(root), client)._load_vectors("a")) == exact(new)
        return got

    # Same bytes: the map and every list stay.
    read_after(model, same=True)
    assert exact(m) == exact(model)
    assert all(m[k] is lists[k] for k in keys)
    # One changed, one removed, one added.
    new = dict(model)
    new[keys[5]] = [x + 1.0 for x in model[keys[5]]]
    del new[keys[7]]
    new["added"] = [0.5] * DIM
    got = read_after(new)
    assert exact(m) == exact(model)
    assert got[keys[5]] is not lists[keys[5]] and keys[7] not in got
    assert not FAST or all(got[k] is lists[k] for k in keys if k not in (keys[5], keys[7]))
    # A list changed in place by a caller is not the file's: it is read again.
    got[keys[9]][0] = 123.0
    got = read_after(new)
    assert got[keys[9]] is not lists[keys[9]] and got[keys[9]][0] == new[keys[9]][0]
    assert not FAST or got[keys[10]] is lists[keys[10]]
    # A rewrite in another layout changes every text: all read again, values equal.
    replace(vfile(), json.dumps(new, indent=1).encode())
    got = s._load_vectors("a")
    assert exact(got) == exact(new) and got[keys[10]] is not lists[keys[10]]
    # The next write is the host's json.dumps of the map.
    s.add_vector_raw("a", "more", [1.0])
    new["more"] = [1.0]
    assert vfile().read_bytes() == json.dumps(new).encode()


def test_reread_after_another_process_changes(nm, root, client, run_py):
    model = vectors(50, dim=8)
    s = nm.Nimbrel(str(root), client)
    s._store_vectors_bulk("a", list(model.items()))
    m = s._load_vectors("a")
    keys = list(model)
    kept = {k: m[k] for k in keys}
    run_py(f"""
        from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
        class C:
            def embed(self, t): return [1.0]
        s = Nimbrel({str(root)!r}, C())
        s.add_vector_raw("a", {keys[0]!r}, [9.0] * 8)
        s.delete_vector("a", {keys[1]!r})
        s.add_vector_raw("a", "added", [0.25] * 8)
    """)
    fresh = nm.Nimbrel(str(root), client)._load_vectors("a")
    got = s._load_vectors("a")
    assert got is not m and exact(got) == exact(fresh) and exact(m) == exact(model)
    assert got[keys[0]] == [9.0] * 8 and keys[1] not in got and got["added"] == [0.25] * 8
    assert not FAST or all(got[k] is kept[k] for k in keys[2:])  # the kept lists, while kept


def test_values_that_are_not_lists_of_numbers_read_as_the_host_does(nm, root, vfile, client):
    # Not the plain form somewhere in a large file: the whole file is read as the host reads it.
    model = vectors(400, dim=DIM)
    model["odd"] = [[1.0], "b", {"c": None}, True]
    model["text"] = "], \"x"
    data = json.dumps(model).encode()
    vfile().parent.mkdir(parents=True)
    vfile().write_bytes(data)
    s = nm.Nimbrel(str(root), client)
    assert exact(s._load_vectors("a")) == exact(json.loads(data))
    s.add_vector_raw("a", "new", [1.0])
    model["new"] = [1.0]
    assert vfile().read_bytes() == json.dumps(model).encode()


def _edit(model, keys, how):
    """Another writer's version of `model` (a new dict; the text to write, or None for json.dumps of it)."""
    new = dict(model)
    if how == "same bytes":
        return new, None
    if how == "one changed":
        new[keys[3]] = [x + 1.0 for x in model[keys[3]]]
    elif how == "first and last changed":
        new[keys[0]] = [0.5] * len(model[keys[0]])
        new[keys[-1]] = [-0.5, 2.0]
    elif how == "one added":
        new["added"] = [0.25] * 5
    elif how == "changed and added":
        new[keys[-1]] = [1.5]
        new["added"] = [0.75, 1e-07]
    elif how == "one removed":
        del new[keys[4]]
    elif how == "last removed":
        del new[keys[-1]]
    elif how == "two swapped":
        items = list(new.items())
        items[2], items[3] = items[3], items[2]
        new = dict(items)
    elif how == "added in the middle":
        items = list(new.items())
        items.insert(3, ("mid", [2.0]))
        new = dict(items)
    elif how == "an added key already there":
        text = json.dumps(new)
        return _dup(new, keys[1]), text[:-1] + f', "{keys[1]}": [7.0]}}'
    elif how == "not the writer's text":
        text = json.dumps(new).replace(json.dumps(model[keys[2]]), "[1.50, 1e5, -0.0, 2.5E-1]", 1)
        new[keys[2]] = [1.5, 100000.0, -0.0, 0.25]
        return new, text
    elif how == "integers":
        text = json.dumps(new).replace(json.dumps(model[keys[2]]), "[1, -0, 2.5]", 1)
        new[keys[2]] = [1, 0, 2.5]
        return new, text
    elif how == "another layout":
        return new, json.dumps(new, indent=1)
    elif how == "not a map":
        text = json.dumps(new)
        return None, text.replace(json.dumps(model[keys[2]]), "[1.0, oops]", 1)
    elif how == "a value that is not a list of floats":
        new[keys[2]] = {"x": [1, 2]}
    return new, None


def _dup(new, key):
    new = dict(new)
    new[key] = [7.0]
    return new


REWRITES = ["same bytes", "one changed", "first and last changed", "one added", "changed and added", "one removed",
            "last removed", "two swapped", "added in the middle", "an added key already there",
            "not the writer's text", "integers", "another layout", "not a map", "a value that is not a list of floats"]


@pytest.mark.parametrize("how", REWRITES)
@pytest.mark.parametrize("start", ["read", "written"])
def test_rewrites_by_another_writer_read_as_a_fresh_instance_reads_them(nm, root, vfile, client, start, how, caplog):
    # Whatever another writer changed, the next read answers as a fresh
    # instance does, the lists of the members it did not change stay the
    # very same, and the next write is the host's json.dumps of the map.
    model = vectors(40, dim=16, seed=5)
    keys = list(model)
    s, m = loaded(nm, root, vfile, client, model, start)
    lists = dict(m)
    new, text = _edit(model, keys, how)
    replace(vfile(), (text if text is not None else json.dumps(new)).encode())
    got = s._load_vectors("a")
    if new is None:  # not a map the host reads: the failure is reported and the old map goes on
        assert exact(got) == exact(model) and "Failed to load vectors" in caplog.text
        return
    assert exact(got) == exact(nm.Nimbrel(str(root), client)._load_vectors("a")) == exact(new)
    if FAST and how not in ("another layout", "two swapped", "added in the middle",
                            "a value that is not a list of floats"):
        assert all(got[k] is lists[k] for k in keys if k in new and exact(new[k]) == exact(model[k]))
    # Twice over: the next rewrite is told from this one.
    again = dict(new)
    again[next(iter(again))] = [9.0]
    replace(vfile(), json.dumps(again).encode())
    assert exact(s._load_vectors("a")) == exact(again)
    replace(vfile(), json.dumps(again).encode())  # and the same bytes once more
    assert exact(s._load_vectors("a")) == exact(again)
    s.add_vector_raw("a", "mine", [0.125, 3.0])
    again["mine"] = [0.125, 3.0]
    assert vfile().read_bytes() == json.dumps(again).encode()
    assert exact(nm.Nimbrel(str(root), client)._load_vectors("a")) == exact(again)


@pytest.mark.parametrize("how", ["same bytes", "one changed", "one added", "not the writer's text"])
def test_the_first_write_after_another_writers_change_is_the_hosts_json(nm, root, vfile, client, how):
    model = vectors(30, dim=16, seed=8)
    s = nm.Nimbrel(str(root), client)
    s._store_vectors_bulk("a", list(model.items()))
    s._load_vectors("a")
    new, text = _edit(model, list(model), how)
    replace(vfile(), (text if text is not None else json.dumps(new)).encode())
    s.add_vector_raw("a", "mine", [0.125, 3.0])
    new["mine"] = [0.125, 3.0]
    assert vfile().read_bytes() == json.dumps(new).encode()


@pytest.mark.parametrize("change", ["a number", "a list", "a key added", "a key removed", "keys reordered"])
def test_a_callers_change_is_not_kept_across_a_same_bytes_rewrite(nm, root, vfile, client, change):
    # A caller's change that was never written is not the file's: after another
    # writer's same-bytes rewrite the map holds the file's members again.
    model = vectors(10, dim=8, seed=6)
    keys = list(model)
    s = nm.Nimbrel(str(root), client)
    s._store_vectors_bulk("a", list(model.items()))
    m = s._load_vectors("a")
    if change == "a number":
        m[keys[1]][0] = 42.0
    elif change == "a list":
        m[keys[2]] = list(model[keys[2]])  # equal numbers, another list: still read again
        m[keys[3]] = [1.0]
    elif change == "a key added":
        m["unsaved"] = [1.0]
    elif change == "a key removed":
        del m[keys[4]]
    else:
        v = m.pop(keys[0])
        m[keys[0]] = v
    replace(vfile(), json.dumps(model).encode())
    got = s._load_vectors("a")
    assert exact(got) == exact(model) and list(got) == keys


@pytest.mark.parametrize("text, written", [
    ("[0.5, 0.25]", "[0.5, 0.25]"),
    ("[0.50, 2.5e-1]", "[0.5, 0.25]"),
    ("[1e5, 1E-7, 100.0]", "[100000.0, 1e-07, 100.0]"),
    ("[NaN,Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"),
    ("[ 0.1 ]", "[0.1]"),
    ("[0.30000000000000004, 5e-324, 1.7976931348623157e+308]",
     "[0.30000000000000004, 5e-324, 1.7976931348623157e+308]"),
    ("[0.3000000000000000444, 1.0e16, -0.0]", "[0.30000000000000004, 1e+16, -0.0]"),
])
def test_the_first_write_after_a_read_writes_every_number_as_the_host_does(nm, root, vfile, client, text, written):
    # The texts read are written as they are only where they are the host's
    # own text of the numbers read; any other is written anew.
    vfile().parent.mkdir(parents=True)
    vfile().write_bytes(b'{"k": ' + text.encode() + b', "plain": [1.5]}')
    s = nm.Nimbrel(str(root), client)
    s._load_vectors("a")
    s.add_vector_raw("a", "new", [2.0])
    assert vfile().read_bytes() == b'{"k": ' + written.encode() + b', "plain": [1.5], "new": [2.0]}'
