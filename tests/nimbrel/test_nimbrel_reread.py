"""Reading vector files: a first read gives exactly what the host's json.load
gives (large files are read in pieces on several threads), and a read after
another writer's change keeps the very lists of the members whose text did
not change while taking the new content of the others."""
import json
import os
import random
import struct

import pytest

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


@pytest.mark.fast_paths
@pytest.mark.parametrize("start", ["read", "written"])
def test_reread_keeps_unchanged_lists_and_takes_the_changes(nm, root, vfile, client, start):
    model = vectors(300)  # about 5 MB: read in pieces
    keys = list(model)
    s = nm.Nimbrel(str(root), client)
    if start == "written":
        s._store_vectors_bulk("a", list(model.items()))
    else:
        vfile().parent.mkdir(parents=True)
        vfile().write_bytes(json.dumps(model).encode())
    m = s._load_vectors("a")
    lists = {k: m[k] for k in keys}

    def read_after(new, same=False):
        replace(vfile(), json.dumps(new).encode())
        got = s._load_vectors("a")
        # A read never changes a map it handed out: a new map unless the members are the same.
        assert (got is m) == same
        assert exact(got) == exact(nm.Nimbrel(str(root), client)._load_vectors("a")) == exact(new)
        return got

    # Same bytes: the map and every list stay.
    read_after(model, same=True)
    assert all(m[k] is lists[k] for k in keys)
    # One changed, one removed, one added.
    new = dict(model)
    new[keys[5]] = [x + 1.0 for x in model[keys[5]]]
    del new[keys[7]]
    new["added"] = [0.5] * DIM
    got = read_after(new)
    assert exact(m) == exact(model)
    assert got[keys[5]] is not lists[keys[5]] and keys[7] not in got
    assert all(got[k] is lists[k] for k in keys if k not in (keys[5], keys[7]))
    # A list changed in place by a caller is not the file's: it is read again.
    got[keys[9]][0] = 123.0
    got = read_after(new)
    assert got[keys[9]] is not lists[keys[9]] and got[keys[9]][0] == new[keys[9]][0]
    assert got[keys[10]] is lists[keys[10]]
    # A rewrite in another layout changes every text: all read again, values equal.
    replace(vfile(), json.dumps(new, indent=1).encode())
    got = s._load_vectors("a")
    assert exact(got) == exact(new) and got[keys[10]] is not lists[keys[10]]
    # The next write is the host's json.dumps of the map.
    s.add_vector_raw("a", "more", [1.0])
    new["more"] = [1.0]
    assert vfile().read_bytes() == json.dumps(new).encode()


@pytest.mark.fast_paths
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
    assert all(got[k] is kept[k] for k in keys[2:])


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
