"""Chunk registry ("chunks.json") and global symbol index ("index/global_index.json")."""

import json
import logging
import os

import pytest

from drosk_util import chunk, host_json, read


def stamp(path):
    st = os.stat(path)
    return st.st_ino, st.st_mtime_ns, st.st_size


def test_registration_keeps_the_first_map_without_vector(store):
    a = chunk("f", hash_id="h1", vector=[0.5, 1.0], summary="caf\u00e9")
    store.cache_chunk(a)
    assert a["vector"] == [0.5, 1.0]  # the caller's map is not changed
    expected = {"h1": {k: v for k, v in a.items() if k != "vector"}}
    assert read(store.chunks_path) == host_json(expected)
    before = stamp(store.chunks_path)
    store.cache_chunk(chunk("other", hash_id="h1"))
    assert stamp(store.chunks_path) == before
    got = store.get_cached_chunk("h1")
    assert got == expected["h1"] and list(got) == list(expected["h1"])
    got["name"] = "changed"  # the caller owns the answer
    assert store.get_cached_chunk("h1")["name"] == "f"
    assert store.get_cached_chunk("nope") is None
    store.cache_chunk(chunk("g", hash_id="h2"))
    assert list(json.loads(read(store.chunks_path))) == ["h1", "h2"]
    assert store._load_chunks() == json.loads(read(store.chunks_path))


@pytest.mark.parametrize("data", [{}, {"hash_id": None}, {"hash_id": ""}, {"hash_id": 0, "x": 1}])
def test_chunk_without_usable_hash_is_ignored(store, data):
    before = stamp(store.chunks_path)
    assert store.cache_chunk(data) is None
    assert stamp(store.chunks_path) == before


@pytest.mark.parametrize("content", [None, b"", b"{broken", b"\xef\xbb\xbf{}"])
def test_missing_or_damaged_registry_reads_empty(store, content, caplog):
    os.remove(store.chunks_path)
    if content is not None:
        with open(store.chunks_path, "wb") as f:
            f.write(content)
    with caplog.at_level(logging.WARNING):
        assert store.get_cached_chunk("h1") is None
    store.cache_chunk(chunk("f", hash_id="h1"))
    assert list(json.loads(read(store.chunks_path))) == ["h1"]
    aside = [n for n in os.listdir(store.root_path) if n.startswith("chunks.json.corrupt-")]
    if content is None:
        assert aside == []
    else:
        assert [read(os.path.join(store.root_path, n)) for n in aside] == [content]
        assert any("chunks.json" in r.getMessage() for r in caplog.records)


def test_registry_of_the_wrong_shape(store):
    with open(store.chunks_path, "w") as f:
        f.write('{"h": [1]}')
    with pytest.raises(TypeError):
        store.get_cached_chunk("h")
    with open(store.chunks_path, "w") as f:
        f.write("[1]")
    # Every reader of the registry reports the one map-result error.
    for call in (store._load_chunks, lambda: store.get_cached_chunk("h"),
                 lambda: store.cache_chunk({"hash_id": "h"})):
        with pytest.raises(TypeError, match=r"^Expected dict, got list$"):
            call()


def test_two_instances_share_the_registry(drosk, store):
    other = drosk.CodingContextStore(store.root_path)
    store.cache_chunk(chunk("a"))
    assert other.get_cached_chunk("h-a")["name"] == "a"
    other.cache_chunk(chunk("b"))
    assert store.get_cached_chunk("h-b")["name"] == "b"
    store.cache_chunk(chunk("c"))
    assert list(json.loads(read(store.chunks_path))) == ["h-a", "h-b", "h-c"]
    # A rewrite from outside (same size, same place) is seen too.
    with open(store.chunks_path, "w") as f:
        json.dump({"h-x": {"name": "x"}}, f, indent=2)
    assert store.get_cached_chunk("h-x") == {"name": "x"}
    assert store.get_cached_chunk("h-a") is None


def test_save_chunks_writes_the_map(store):
    reg = {"k\u00e9": {"a": [1, {"b": None}]}, "k2": {}}
    store._save_chunks(reg)
    assert read(store.chunks_path) == host_json(reg)
    assert store.get_cached_chunk("k\u00e9") == reg["k\u00e9"]
    with pytest.raises(TypeError):
        store._save_chunks({"k": {"v": object()}})
    assert read(store.chunks_path) == host_json(reg)


def test_index_update_normalises_and_dedups(store):
    store._update_global_index("./src//a.py", ["f", "f", "g\u00e9"])
    assert store._global_index == {"f": ["src/a.py"], "g\u00e9": ["src/a.py"]}
    assert read(store.global_index_path) == host_json(store._global_index)


def test_index_reupdate_moves_entries_to_the_end(store):
    store._update_global_index("a.py", ["x", "y"])
    store._update_global_index("b.py", ["y"])
    store._update_global_index("a.py", ["y", "x"])
    assert list(store._global_index.items()) == [("y", ["b.py", "a.py"]), ("x", ["a.py"])]
    store._update_global_index("a.py", [])
    assert store._global_index == {"y": ["b.py"]}
    assert json.loads(read(store.global_index_path)) == {"y": ["b.py"]}
    store._update_global_index("A.py", ["y"])
    assert store._global_index == {"y": ["b.py", "A.py"]}


def test_index_remove_saving(store):
    assert not os.path.exists(store.global_index_path)
    store._remove_from_global_index("nothing.py", save=False)
    assert not os.path.exists(store.global_index_path)
    store._remove_from_global_index("nothing.py")
    assert read(store.global_index_path) == b"{}"


def test_index_replaced_from_outside(drosk, store):
    store._update_global_index("a.py", ["x"])
    store._global_index = {}
    store._save_global_index()
    assert read(store.global_index_path) == b"{}"
    store._update_global_index("b.py", ["y"])
    assert store._global_index == {"y": ["b.py"]}
    assert drosk.CodingContextStore(store.root_path)._global_index == {"y": ["b.py"]}


def test_index_file_follows_every_change_of_the_map(store):
    # The file is written from each symbol's kept text; a symbol must be
    # serialised again whenever its list, the list's elements or the key change.
    store._update_global_index("a.py", ["x", "y", "z"])
    store._update_global_index("b.py", ["y"])
    gi = store._global_index
    steps = [
        lambda: gi["x"].append("c.py"),                  # in place, longer
        lambda: gi["y"].__setitem__(0, "d\u00e9.py"),     # in place, same length
        lambda: gi.__setitem__("z", ["e.py"]),            # a new list under a kept key
        lambda: gi.__setitem__("w", ("t.py",)),           # not a list
        lambda: gi.__setitem__(7, ["n.py"]),              # a key that is no str
        lambda: gi.pop("x"),
        lambda: gi["w"].__class__,                        # nothing changed
        lambda: setattr(store, "_global_index", {"q": gi["y"]}),
    ]
    for step in steps:
        step()
        store._save_global_index()
        assert read(store.global_index_path) == host_json(store._global_index)
    store._update_global_index("b.py", ["q", "r"])
    assert read(store.global_index_path) == host_json(store._global_index)
    with pytest.raises(TypeError):
        store._global_index[("t",)] = []
        store._save_global_index()


def test_two_instances_keep_each_others_symbols(drosk, store):
    other = drosk.CodingContextStore(store.root_path)
    store._update_global_index("a.py", ["x"])
    other._update_global_index("b.py", ["x", "y"])
    store._remove_from_global_index("nothing.py")
    assert store._global_index == {"x": ["a.py", "b.py"], "y": ["b.py"]}
    assert json.loads(read(store.global_index_path)) == store._global_index


def test_damaged_index_reads_empty_and_is_kept_aside(drosk, store, caplog):
    with open(store.global_index_path, "w") as f:
        f.write("{oops")
    with caplog.at_level(logging.WARNING):
        s = drosk.CodingContextStore(store.root_path)
    assert s._global_index == {}
    assert s._load_global_index() == {}
    aside = [n for n in os.listdir(store.index_path) if n.startswith("global_index.json.corrupt-")]
    assert len(aside) == 1 and caplog.records
