"""The coding store's bulk registration, which the builder uses for its own store."""

import os

import pytest

from brivane_mcp.kelmora_coding import drosk


def registry_bytes(root):
    with open(os.path.join(root, "chunks.json"), "rb") as f:
        return f.read()


def both(tmp_path):
    return drosk.CodingContextStore(str(tmp_path / "one")), drosk.CodingContextStore(str(tmp_path / "bulk"))


BATCH = [
    {"hash_id": "h1", "name": "first", "vector": [1.0]},
    {"hash_id": "", "name": "no hash"},
    {"name": "absent hash"},
    {"hash_id": "h1", "name": "second map, same hash"},
    {"hash_id": "pre", "name": "registered before"},
    {"hash_id": "h\u00e9\U0001F600", "name": "non-ASCII hash", "vector": None},
    {"hash_id": 7, "name": "a number as hash"},
    {"hash_id": "h2", "keywords": ["k"], "nested": {"a": [1, 2.5, None]}},
]


def test_bulk_registration_equals_one_call_per_chunk(tmp_path):
    one, bulk = both(tmp_path)
    for st in (one, bulk):
        st.cache_chunk({"hash_id": "pre", "name": "earliest"})
    for c in BATCH:
        one.cache_chunk(c)
    assert bulk._cache_chunks(BATCH) is None
    assert registry_bytes(one.root_path) == registry_bytes(bulk.root_path)
    reg = bulk._load_chunks()
    assert list(reg) == ["pre", "h1", "h\u00e9\U0001F600", "7", "h2"]
    assert reg["h1"] == {"hash_id": "h1", "name": "first"} and reg["pre"]["name"] == "earliest"
    assert bulk.get_cached_chunk("h2") == BATCH[-1]


def test_nothing_new_writes_nothing(store, root):
    store._cache_chunks([{"hash_id": "a"}])
    path = os.path.join(root, "chunks.json")
    before = os.stat(path)
    store._cache_chunks([{"hash_id": "a", "name": "again"}, {"name": "no hash"}])
    store._cache_chunks([])
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns, after.st_size) == (before.st_ino, before.st_mtime_ns, before.st_size)


def test_registrations_of_another_instance_are_kept(tmp_path):
    root = str(tmp_path / "r")
    a, b = drosk.CodingContextStore(root), drosk.CodingContextStore(root)
    a._cache_chunks([{"hash_id": "x", "by": "a"}])
    b._cache_chunks([{"hash_id": "y", "by": "b"}, {"hash_id": "x", "by": "b"}])
    a._cache_chunks([{"hash_id": "z", "by": "a"}])
    assert {k: v["by"] for k, v in drosk.CodingContextStore(root)._load_chunks().items()} == {
        "x": "a", "y": "b", "z": "a"}


@pytest.mark.parametrize("bad, error", [
    ("not a map", r"Argument 'chunk_data' has incorrect type \(expected dict, got str\)"),
    ({"hash_id": "s", "value": {1, 2}}, "is not JSON serializable"),
    ({"hash_id": (1, 2)}, "keys must be str, int, float, bool or None"),
])
def test_an_error_keeps_the_registrations_before_it(store, tmp_path, bad, error):
    one = drosk.CodingContextStore(str(tmp_path / "one"))
    items = [{"hash_id": "a"}, {"hash_id": "b"}, bad, {"hash_id": "c"}]
    with pytest.raises(TypeError, match=error):
        store._cache_chunks(items)
    with pytest.raises(TypeError, match=error):
        for c in items:
            one.cache_chunk(c)
    assert list(store._load_chunks()) == ["a", "b"]
    assert registry_bytes(store.root_path) == registry_bytes(one.root_path)


@pytest.mark.parametrize("value", [None, ({"hash_id": "a"},), {"hash_id": "a"}])
def test_argument_must_be_a_list(store, value):
    with pytest.raises(TypeError, match=r"Argument 'chunks' has incorrect type \(expected list"):
        store._cache_chunks(value)
