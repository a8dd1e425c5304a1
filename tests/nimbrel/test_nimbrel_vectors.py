"""Operations: identity and copy rules, lookups, deletes, statistics, bulk store."""
import json

import pytest


def test_first_raw_add_creates_the_agent_file(store, root, tree, vfile):
    store.add_vector_raw("a", "h", [1.0])
    assert tree(root) == ["agents", "agents/a", "agents/a/.vectors.lock", "agents/a/vectors.json"]
    assert vfile().read_text() == '{"h": [1.0]}'


def test_identity_of_maps_and_lists(store):
    store.add_vector_raw("a", "h", [1.0, 2.0])
    m = store._load_vectors("a")
    assert store._vector_cache["a"] is m and store._load_vectors("a") is m
    v = store.get_vector("a", "h")
    assert v is m["h"]
    batch = store.get_vectors_batch("a", ["h", "h", "nope"])
    assert batch == {"h": v} and batch["h"] is v and batch is not m
    assert store.get_vectors_batch("a", ["h"]) is not batch  # a new map per call


def test_raw_add_copies_the_callers_list(store, vfile):
    mine = [1.0, 2.0]
    store.add_vector_raw("a", "h", mine)
    mine.append(3.0)
    assert store.get_vector("a", "h") == [1.0, 2.0] and store.get_vector("a", "h") is not mine


def test_add_vector_returns_the_stored_list(store, client, vfile):
    v = store.add_vector("a", "h", "some text")
    assert v == [0.25, -0.5, 1.0] and v is store.get_vector("a", "h")
    assert client.texts == ["some text"]
    assert vfile().read_text() == '{"h": [0.25, -0.5, 1.0]}'


def test_add_vector_through_the_service_in_both_forms(nm, root, service_client, embed_service, form, read_json):
    s = nm.Nimbrel(str(root), service_client)
    v = s.add_vector("a", "h", "def f(): pass")
    expected = embed_service.unit_vector_for("def f(): pass")
    assert type(v) is list and v == pytest.approx(expected, rel=1e-6)
    assert read_json() == {"h": v}
    # The store's list is its own: changing it leaves the client's cache alone.
    v[0] = 42.0
    again = service_client.embed("def f(): pass")
    assert again.tolist()[0] != 42.0
    assert s.add_vector("a", "h2", "def f(): pass") is not v


def test_to_list_forms(nm, emb, form):
    vec = emb.create_vector([0.5, 0.25])
    out = nm.Nimbrel._to_list(vec)
    assert out == [0.5, 0.25] and type(out) is list
    if form == "plain":
        assert out is not vec.data  # never the vector's own list
    assert nm.Nimbrel._to_list((1, 2)) == [1, 2]
    assert nm.Nimbrel._to_list(range(3)) == [0, 1, 2]

    class Bad:
        def tolist(self):
            return (1,)

    with pytest.raises(TypeError, match="Expected list, got tuple"):
        nm.Nimbrel._to_list(Bad())
    with pytest.raises(TypeError):
        nm.Nimbrel._to_list(5)


@pytest.mark.parametrize("stored,found", [
    ([0.0, 0.0, -0.0], False),
    ([0, 0.0], False),
    ([], False),
    ([0.0, 1e-300], True),
    ([float("nan")], True),
    (["0"], True),
])
def test_all_zero_vector_counts_as_missing(store, stored, found):
    store.add_vector_raw("a", "h", stored)
    assert (store.get_vector("a", "h") is not None) == found
    assert ("h" in store.get_vectors_batch("a", ["h"])) == found
    assert store.get_stats("a")["vector_count"] == 1  # still stored and counted
    assert "h" in store._load_vectors("a")


def test_zero_vector_from_a_failed_service_call(nm, root, service_client, embed_service, read_json, capsys):
    s = nm.Nimbrel(str(root), service_client)
    embed_service.status = 500
    v = s.add_vector("a", "h", "text")
    capsys.readouterr()
    assert v is not None and not any(v)  # stored and returned like any other
    assert read_json()["h"] == v
    assert s.get_vector("a", "h") is None  # but a lookup asks for a new one


def test_get_vector_of_a_value_that_is_not_a_list(store):
    store._save_vectors("a", {"h": {"x": 1}})
    with pytest.raises(TypeError, match="Expected list, got dict"):
        store.get_vector("a", "h")


def test_reads_and_empty_deletes_create_nothing(store, root, tree):
    assert store.get_vector("a", "h") is None
    assert store.get_vectors_batch("a", ["h"]) == {}
    assert store.get_stats("a") == {"agent_id": "a", "vector_count": 0, "dimension": 0}
    assert store.delete_vector("a", "h") is False
    assert store.delete_vectors("a", ["h"]) == 0
    assert store._load_vectors("a") == {}
    store.clear_vectors("a")
    assert tree(root) == [] and store._vector_cache == {}


def test_delete_in_a_folder_without_a_vector_file_creates_nothing(store, root, tree):
    (root / "agents" / "a").mkdir(parents=True)
    (root / "agents" / "a" / "file_contexts.json").write_text("[]")
    assert store.delete_vectors("a", ["h"]) == 0 and store.delete_vector("a", "h") is False
    assert tree(root / "agents") == ["a", "a/file_contexts.json"]


def test_delete_vectors_counts_once_and_writes_once(store, vfile):
    for h in "abc":
        store.add_vector_raw("a", h, [1.0])
    assert store.delete_vectors("a", []) == 0
    before = vfile().stat().st_mtime_ns, vfile().stat().st_ino
    assert store.delete_vectors("a", ["x", "y"]) == 0
    assert (vfile().stat().st_mtime_ns, vfile().stat().st_ino) == before  # nothing written
    assert store.delete_vectors("a", ["a", "a", "x", "c"]) == 2
    assert vfile().read_text() == '{"b": [1.0]}'
    assert store.delete_vector("a", "b") is True and store.delete_vector("a", "b") is False
    assert vfile().read_text() == "{}"


def test_delete_with_an_unhashable_element_changes_nothing(store, vfile):
    store.add_vector_raw("a", "h", [1.0])
    with pytest.raises(TypeError, match="unhashable"):
        store.delete_vectors("a", ["h", ["x"]])
    assert vfile().read_text() == '{"h": [1.0]}' and "h" in store._load_vectors("a")


def test_delete_vectors_with_empty_list_reads_nothing(nm, root, vfile, client, logs):
    vfile().parent.mkdir(parents=True)
    vfile().write_text("not json")
    s = nm.Nimbrel(str(root), client)
    assert s.delete_vectors("a", []) == 0 and logs() == []


def test_clear_vectors_deletes_the_file_and_forgets_the_map(store, root, vfile, tree):
    store.add_vector_raw("a", "h", [1.0])
    m = store._load_vectors("a")
    store.clear_vectors("a")
    assert not vfile().exists() and (root / "agents" / "a").is_dir()
    assert store._vector_cache == {}
    assert store._load_vectors("a") == {} and store._load_vectors("a") is not m
    store.clear_vectors("a")  # no file: fine


def test_clear_then_load_reads_the_disk_again(nm, root, vfile, store):
    store.add_vector_raw("a", "h", [1.0])
    store._vector_cache["a"]["h"] = [5.0]  # a cached change that is never written
    store.clear_vectors("a")
    vfile().write_text('{"q": [2.0]}')
    assert store._load_vectors("a") == {"q": [2.0]}


@pytest.mark.parametrize("content,stats", [
    ({}, (0, 0)),
    ({"h": [1.0, 2.0, 3.0], "g": [1.0]}, (2, 3)),
    ({"h": [], "g": [1.0]}, (2, 0)),
])
def test_get_stats(store, content, stats):
    store._save_vectors("a b", content)
    assert store.get_stats("a b") == {"agent_id": "a b", "vector_count": stats[0], "dimension": stats[1]}


def test_get_stats_of_a_first_value_without_length(store):
    store._save_vectors("a", {"h": 5})
    with pytest.raises(TypeError, match="has no len"):
        store.get_stats("a")


def test_ids_sharing_a_safe_id_share_one_map(store):
    store.add_vector_raw("a/b", "h", [1.0])
    assert store.get_vector("a.b", "h") == [1.0]
    assert store._load_vectors("a.b") is store._load_vectors("a/b")
    assert list(store._vector_cache) == ["a_b"]


def test_bulk_store_equals_one_call_per_hash(nm, root, tmp_path, emb, client, form):
    rows = emb.stack_vectors([emb.create_vector([0.5, 0.25]), emb.create_vector([1.0, -1.0])])
    pairs = [("x", [1.0]), ["y", (2.0, 3.0)], ("x", [4.0]), ("z", rows[0]), ("old", rows[1])]
    one = nm.Nimbrel(str(tmp_path / "one"), client)
    bulk = nm.Nimbrel(str(tmp_path / "bulk"), client)
    for s in (one, bulk):
        s.add_vector_raw("a", "old", [9.0])
    for h, v in pairs:
        one.add_vector_raw("a", h, v if isinstance(v, list) else nm.Nimbrel._to_list(v))
    bulk._store_vectors_bulk("a", pairs)
    f = lambda d: (d / "agents" / "a" / "vectors.json").read_bytes()
    assert f(tmp_path / "bulk") == f(tmp_path / "one")
    assert bulk._load_vectors("a") == one._load_vectors("a")
    assert list(bulk._load_vectors("a")) == ["old", "x", "y", "z"]
    assert pairs[0][1] is not bulk.get_vector("a", "x")  # copies


def test_bulk_store_refusals_store_nothing(store, root, tree):
    store._store_vectors_bulk("a", [])
    assert tree(root) == []
    for bad in ([("h",)], [("h", [1.0], 3)], ["h"], [{"h": [1.0]}]):
        with pytest.raises(TypeError, match="pairs"):
            store._store_vectors_bulk("a", [("ok", [1.0])] + bad)
    with pytest.raises(TypeError):
        store._store_vectors_bulk("a", [("ok", [1.0]), ("h", 5)])  # not convertible
    assert tree(root) == []


def test_second_instance_sees_a_cached_agents_later_changes(nm, root, client):
    a = nm.Nimbrel(str(root), client)
    b = nm.Nimbrel(str(root), client)
    a.add_vector_raw("a", "h", [1.0])
    assert b.get_vector("a", "h") == [1.0]
    a.add_vector_raw("a", "g", [2.0])
    assert b.get_vector("a", "g") == [2.0]  # a read compares the file with b's cached map
    b.add_vector_raw("a", "k", [3.0])  # a change looks at the file first: nothing is lost
    assert json.loads((root / "agents" / "a" / "vectors.json").read_text()) == {"h": [1.0], "g": [2.0], "k": [3.0]}
    assert b.get_vector("a", "g") == [2.0]


@pytest.mark.parametrize("bad", [("h",), ("h", [1.0], 3), "h", {"h": [1.0]}, (5, [1.0])])
def test_bulk_store_refusals_through_a_replaced_conversion_store_nothing(nm, root, client, tree, bad):
    # With `_to_list` replaced, the bulk store goes through the instance's
    # add_vector_raw pair by pair: a pair of the wrong form is refused before
    # the first one, with the error the direct path gives.
    class Replaced(nm.Nimbrel):
        @staticmethod
        def _to_list(v):
            return list(v)

    s = Replaced(str(root), client)
    with pytest.raises(TypeError, match="pairs|hash_id"):
        s._store_vectors_bulk("a", [("ok", [1.0]), bad])
    assert tree(root) == []
