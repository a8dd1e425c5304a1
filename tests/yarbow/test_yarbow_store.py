"""The memory vector store: construction, files, cache and vector operations."""

import json
import os

import pytest

from nonregular_files import under_address_sanitizer
from yarbow_util import stored


def vec_file(store, agent="a"):
    return str(store._get_vectors_path(agent))


# ---------------------------------------------------------------- construction


def test_constructor_attributes_and_root(yb, client, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = yb.LocalYarbow("rel/root", embedding_client=client, auto_embed=0)
    assert list(vars(s)) == ["root_path", "auto_embed", "_lock", "_vector_cache", "embedding_client"]
    assert str(s.root_path) == str(tmp_path / "rel" / "root") and s.root_path.is_absolute()
    assert s.auto_embed == 0 and s._vector_cache == {} and s.embedding_client is client
    assert os.listdir(tmp_path / "rel" / "root") == []  # "agents" comes with the first save
    assert s._get_agent_path("x") == tmp_path / "rel" / "root" / "agents" / "x"
    assert s._get_vectors_path("x") == tmp_path / "rel" / "root" / "agents" / "x" / "vectors.json"


def test_constructor_takes_the_shared_client_with_its_cache_folder(yb, emb, tmp_path, capsys):
    s = yb.LocalYarbow(str(tmp_path / "r"))
    assert s.embedding_client is emb.get_embedding_client()
    assert str(s.embedding_client._cache_path) == str(tmp_path / "r" / ".embedding_cache")
    # A later store gets the same client; its own folder is not used.
    s2 = yb.LocalYarbow(str(tmp_path / "r2"))
    assert s2.embedding_client is s.embedding_client
    assert not (tmp_path / "r2" / ".embedding_cache").exists()


@pytest.mark.parametrize("call", [
    lambda s: s.add_vector("a", 1, "t"),
    lambda s: s.add_vector("a", "e", b"t"),
    lambda s: s.add_vectors_batch("a", ({"id": "x"},)),
    lambda s: s.get_vector(["a"], "e"),
    lambda s: s._save_vectors("a", [("e", [1.0])]),
    lambda s: s.delete_vector("a", None),
    lambda s: s.get_stats(None),
    lambda s: s.clear_vectors(3),
])
def test_argument_kinds_are_checked_first(store, call, root):
    with pytest.raises(TypeError, match=r"Argument '\w+' has incorrect type \(expected (str|list|dict), got \w+\)"):
        call(store)
    assert os.listdir(root) == []


def test_root_path_must_be_text(yb, client):
    with pytest.raises(TypeError, match="Argument 'root_path'"):
        yb.LocalYarbow(b"x", embedding_client=client)


# ---------------------------------------------------------------- paths


@pytest.mark.parametrize("agent,folder", [
    ("team/alpha 1", "team_alpha_1"),
    ("日本語-ok_1", "日本語-ok_1"),
    ("..", "__"),
    ("a.b\\c\x00d", "a_b_c_d"),
    ("x\U0001F600y\u00b2", "x_y\u00b2"),  # a symbol is replaced, a superscript digit is kept
])
def test_safe_ids(store, root, agent, folder):
    assert store.add_vector(agent, "e", "t") is not None
    assert os.listdir(os.path.join(root, "agents")) == [folder]
    assert sorted(os.listdir(os.path.join(root, "agents", folder))) == [".vectors.lock", "vectors.json"]
    assert list(store._vector_cache) == [folder]


@pytest.mark.parametrize("call", [
    lambda s: s._get_agent_path(""),
    lambda s: s._get_vectors_path(""),
    lambda s: s._load_vectors(""),
    lambda s: s._save_vectors("", {}),
    lambda s: s.add_vector("", "e", "t"),
    lambda s: s.add_vectors_batch("", [{"id": "e", "content": "t"}]),
    lambda s: s.get_vector("", "e"),
    lambda s: s.delete_vector("", "e"),
    lambda s: s.get_stats(""),
    lambda s: s.clear_vectors(""),
])
def test_empty_agent_id_is_refused(store, root, call):
    with pytest.raises(ValueError, match="agent_id"):
        call(store)
    assert os.listdir(root) == []


def test_ids_with_one_safe_id_share_file_and_cache(store):
    store.add_vector("a b", "e1", "one")
    store.add_vector("a_b", "e2", "two")
    assert list(store._load_vectors("a b")) == ["e1", "e2"]
    assert list(store._load_vectors("a_b")) == ["e1", "e2"]
    assert list(store._vector_cache) == ["a_b"]


# ---------------------------------------------------------------- file format


def test_file_is_written_as_json_dumps_writes_it(store, form, embed_service):
    agent = "a"
    keys = ["plain", "é\"\\\n", "\U0001F600 smile", "k3"]
    for i, k in enumerate(keys):
        store.add_vector(agent, k, f"text {i}")
    store.add_vector(agent, "é\"\\\n", "replaced")  # keeps its place
    assert store.delete_vector(agent, "k3")
    expected = {k: [float(x) for x in store.get_vector(agent, k).tolist()] for k in keys[:3]}
    data, parsed = stored(vec_file(store))
    assert data == json.dumps(expected).encode()
    assert list(parsed) == keys[:3]
    assert b"\\u00e9" in data and b"\\ud83d\\ude00" in data and b"\n" not in data
    want = embed_service.unit_vector_for("replaced")
    assert parsed["é\"\\\n"] == pytest.approx(want, abs=1e-6)
    for k in keys[:3]:
        assert store.delete_vector(agent, k)
    assert open(vec_file(store), "rb").read() == b"{}"
    assert store.get_stats(agent)["vector_count"] == 0


def test_reading_accepts_spacing_integers_and_non_finite_words(yb, client, root, form):
    path = os.path.join(root, "agents", "a")
    os.makedirs(path)
    with open(os.path.join(path, "vectors.json"), "w") as f:
        f.write('{\n  "i" : [1 , 2,3],\t"f": [NaN, Infinity, -Infinity, 1e-05, -0.0, 5]\n}\n')
    s = yb.LocalYarbow(root, embedding_client=client)
    first = s._load_vectors("a")
    assert first["i"] == [1, 2, 3] and all(type(x) is int for x in first["i"])  # as read
    again = s._load_vectors("a")
    assert again is not first and again["i"] is not first["i"]
    assert type(again["i"][0]) is (float if form == "array" else int)
    s._save_vectors("a", s._load_vectors("a"))
    data = open(os.path.join(path, "vectors.json"), "rb").read()
    if form == "array":
        assert data == b'{"i": [1.0, 2.0, 3.0], "f": [NaN, Infinity, -Infinity, 9.999999747378752e-06, -0.0, 5.0]}'
    else:
        assert data == b'{"i": [1, 2, 3], "f": [NaN, Infinity, -Infinity, 1e-05, -0.0, 5]}'


# ---------------------------------------------------------------- cache, identity and copies


def test_load_gives_a_new_map_and_new_lists_every_time(store):
    store.add_vector("a", "e", "t")
    m1 = store._load_vectors("a")
    m1["e"].append(9.0)
    m1["x"] = [1.0]
    m2 = store._load_vectors("a")
    assert m2 is not m1 and list(m2) == ["e"] and len(m2["e"]) == 8


def test_stored_vectors_never_share_the_clients_lists(yb, root, form):
    from brivane_mcp.kelmora import embedding
    vec = embedding.create_vector([3.0, 4.0, 0.0])

    class C:
        dimension = 3

        def embed(self, text):
            return vec

    s = yb.LocalYarbow(root, embedding_client=C())
    out = s.add_vector("a", "e", "t")
    out.append(1.0)
    s._load_vectors("a")["e"].append(2.0)
    s._to_list(s.get_vector("a", "e")).append(3.0)
    assert len(vec) == 3 and vec.tolist() == [3.0, 4.0, 0.0]
    assert len(s.get_vector("a", "e")) == 3


def test_to_list_forms(yb, emb):
    class WithData:
        data = [1, 2]

    assert yb.LocalYarbow._to_list(emb.PythonVector([1.5, 2])) == [1.5, 2]
    w = WithData()
    assert yb.LocalYarbow._to_list(w) == [1, 2] and yb.LocalYarbow._to_list(w) is not w.data
    assert yb.LocalYarbow._to_list((x for x in (4, 5))) == [4, 5]

    class Bad:
        def tolist(self):
            return (1, 2)

    with pytest.raises(TypeError):
        yb.LocalYarbow._to_list(Bad())


def test_get_vector_identity_rules(yb, store, client, root, form):
    store.add_vector("a", "e", "t")
    cached = store.get_vector("a", "e")
    assert store.get_vector("a", "e") is cached is store._vector_cache["a"]["e"]
    assert store.get_vector("a", "missing") is None and store.get_vector("nobody", "e") is None
    other = yb.LocalYarbow(root, embedding_client=client)
    first = other.get_vector("a", "e")  # read from the file: a new object, and now cached
    assert first is not other._vector_cache["a"]["e"]
    assert first.tolist() == cached.tolist()
    assert other.get_vector("a", "e") is other._vector_cache["a"]["e"]


def test_reads_create_nothing_and_missing_file_is_looked_for_again(yb, store, client, root, capsys):
    assert store._load_vectors("a") == {} and store.get_vector("a", "e") is None
    assert store.get_stats("a")["vector_count"] == 0 and not store.delete_vector("a", "e")
    assert os.listdir(root) == [] and store._vector_cache == {}
    yb.LocalYarbow(root, embedding_client=client).add_vector("a", "e", "t")
    assert list(store._load_vectors("a")) == ["e"]
    assert "Failed" not in capsys.readouterr().err


def test_a_cache_entry_replaced_from_outside_is_what_loads_serve(store, emb):
    store.add_vector("a", "e", "t")
    store._vector_cache["a"] = {"z": emb.create_vector([1.0, 0.0])}
    assert store._load_vectors("a") == {"z": [1.0, 0.0]}
    del store._vector_cache["a"]
    assert list(store._load_vectors("a")) == ["e"]  # from the file again


# ---------------------------------------------------------------- operations and notices


def test_add_vector_replaces_in_place_and_returns_the_list(store, embed_service, capsys):
    a = store.add_vector("a", "e1", "one")
    store.add_vector("a", "e2", "two")
    b = store.add_vector("a", "e1", "uno")
    assert a != b and b == pytest.approx(embed_service.unit_vector_for("uno"), abs=1e-6)
    assert list(stored(vec_file(store))[1]) == ["e1", "e2"]
    assert capsys.readouterr().err == ""


def test_failed_service_call_stores_a_zero_vector(store, embed_service, capsys):
    embed_service.status = 500
    assert store.add_vector("a", "e", "t") == [0.0] * 768
    assert stored(vec_file(store))[1] == {"e": [0.0] * 768}


def test_add_vector_failure_notice_and_nothing_created(yb, fixed_client, root, capsys):
    s = yb.LocalYarbow(root, embedding_client=fixed_client(fail={"t"}))
    assert s.add_vector("a", "e", "t") is None
    assert capsys.readouterr().err == "[Yarbow] Failed to add vector: cannot embed t\n"
    assert os.listdir(root) == []  # embedded before anything is created


def test_batch_rules_and_notices(yb, fixed_client, root, capsys):
    c = fixed_client({"one": [1, 0, 0], "two": [0, 1, 0], "content": [0, 0, 1]}, fail={"bad"})
    s = yb.LocalYarbow(root, embedding_client=c)
    assert s.add_vectors_batch("a", []) == 0 and os.listdir(root) == []
    entries = [
        {"id": "e1", "content": "one"},
        {"content": "two"},                      # no id
        {"id": "", "content": "two"},            # id tests false
        {"id": "e2", "content": ""},             # no text
        {"id": "e1", "content": "two"},          # already in this batch
        {"id": "e3", "lossless_restatement": "", "content": "content"},
        {"id": "e4", "content": "bad"},          # fails to embed
        {"id": "e5", "lossless_restatement": "two", "content": "one"},
        {"id": "e6", "content": 7},              # not text: fails inside the guard
    ]
    assert s.add_vectors_batch("team/x", entries) == 3
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 3
    assert err[0] == "[Yarbow] Failed to embed e4: cannot embed bad"
    assert err[1] == "[Yarbow] Failed to embed e6: Argument 'text' has incorrect type (expected str, got int)"
    assert err[2] == "[Yarbow] Added 3 vectors for team/x"
    assert c.embedded == ["one", "content", "bad", "two", 7]
    assert stored(s._get_vectors_path("team/x"))[1] == {"e1": [1, 0, 0], "e3": [0, 0, 1], "e5": [0, 1, 0]}
    # Everything present already: nothing embedded, written or reported.
    before = os.stat(s._get_vectors_path("team/x")).st_mtime_ns
    c.embedded.clear()
    assert s.add_vectors_batch("team/x", [{"id": "e1", "content": "one"}, {"id": "e5", "content": "x"}]) == 0
    assert c.embedded == [] and capsys.readouterr().err == ""
    assert os.stat(s._get_vectors_path("team/x")).st_mtime_ns == before


def test_batch_entry_that_is_not_a_map_fails_and_saves_nothing(yb, fixed_client, root):
    s = yb.LocalYarbow(root, embedding_client=fixed_client())
    with pytest.raises(AttributeError):
        s.add_vectors_batch("a", [{"id": "e", "content": "x"}, "not a map"])
    with pytest.raises(TypeError):
        s.add_vectors_batch("a", [{"id": ["unhashable"], "content": "x"}])
    assert os.listdir(root) == []


def test_delete_and_clear(store, capsys):
    store.add_vector("a", "e1", "one")
    assert not store.delete_vector("a", "nope")
    assert store.delete_vector("a", "e1") and open(vec_file(store)).read() == "{}"
    store.clear_vectors("a")
    assert not os.path.exists(vec_file(store)) and "a" not in store._vector_cache
    store.clear_vectors("never")  # no file: the notice all the same
    assert capsys.readouterr().err == "[Yarbow] Cleared vectors for a\n[Yarbow] Cleared vectors for never\n"


def test_get_stats_counts_the_client_cache_under_its_lock(yb, root):
    events = []

    class Lock:
        def acquire(self):
            events.append("acquire")

        def release(self):
            events.append("release")

    class Cache(dict):
        def __len__(self):
            events.append("len")
            return 41

    class C:
        dimension = 5
        lock = Lock()
        _cache = Cache()

        def embed(self, text):
            return [1.0, 2.0]

    s = yb.LocalYarbow(root, embedding_client=C())
    s.add_vector("a", "e", "t")
    events.clear()
    stats = s.get_stats("a")
    assert stats == {"agent_id": "a", "vector_count": 1, "dimension": 5, "cache_size": 41}
    assert list(stats) == ["agent_id", "vector_count", "dimension", "cache_size"]
    assert events == ["acquire", "len", "release"]


def test_get_stats_with_the_real_client(store, client):
    store.add_vector("a", "e1", "one")
    store.add_vector("b", "e2", "two")
    assert store.get_stats("a") == {"agent_id": "a", "vector_count": 1, "dimension": 8, "cache_size": 2}


# ---------------------------------------------------------------- values as given, as read, as cached


def test_saves_write_values_given_and_read_then_the_cached_vectors(yb, client, root, form):
    # _save_vectors writes the values given; a change that loads the file
    # writes the other entries as read; a change on a cached map writes the
    # cached vectors' numbers (float32 in the array form).
    s = yb.LocalYarbow(root, embedding_client=client)
    path = vec_file(s)
    given = {"k": [0.1, 1, 2.5], "j": [1e-300, -0.0, 3]}
    s._save_vectors("a", given)
    assert open(path, "rb").read() == json.dumps(given).encode()

    for change in ("add", "delete"):
        s._save_vectors("a", given)
        cold = yb.LocalYarbow(root, embedding_client=client)
        if change == "add":
            new = cold.add_vector("a", "n", "text")
            want = {**given, "n": new}
        else:
            assert cold.delete_vector("a", "j")
            want = {"k": given["k"]}
        assert open(path, "rb").read() == json.dumps(want).encode()
        # The next change starts from the cached vectors.
        cold.add_vector("a", "m", "more")
        cached = cold._load_vectors("a")
        assert open(path, "rb").read() == json.dumps(cached).encode()
        if form == "array":
            assert cached["k"] == [0.10000000149011612, 1.0, 2.5]
        else:
            assert cached["k"] == given["k"]


def _random_map(rng, n, dim):
    keys = ["k", "é", "\u4e2d", "\U0001F600", "a\"b\\c\n"]
    out = {}
    for i in range(n):
        vals = []
        for _ in range(dim):
            r = rng.random()
            vals.append(rng.randint(-5, 5) if r < 0.1 else
                        rng.choice([0.1, -0.0, 1e-300, 1e300, 2.5, float("nan"), float("inf")]) if r < 0.2 else
                        rng.uniform(-1, 1))
        out[f"{rng.choice(keys)}{i}"] = vals
    return out


@pytest.mark.filterwarnings("ignore:overflow encountered")
def test_files_equal_json_dumps_for_random_maps_and_after_cold_changes(yb, client, root, form, embed_service):
    import random

    embed_service.dim = 6
    rng = random.Random(5)
    for round_ in range(3):
        given = _random_map(rng, 40, 6)
        s = yb.LocalYarbow(root, embedding_client=client)
        s._save_vectors("a", given)
        assert open(vec_file(s), "rb").read() == json.dumps(given).encode()
        cold = yb.LocalYarbow(root, embedding_client=client)
        gone = list(given)[round_]
        assert cold.delete_vector("a", gone)  # the others as read
        del given[gone]
        assert open(vec_file(s), "rb").read() == json.dumps(given).encode()
        cold.add_vector("a", "new", "t")  # from the cached vectors
        assert open(vec_file(s), "rb").read() == json.dumps(cold._load_vectors("a")).encode()


def test_dead_writers_temporary_files_are_removed_on_open(yb, client, root):
    from leftovers import pair

    s = yb.LocalYarbow(root, embedding_client=client)
    s._save_vectors("a", {"k": [1.0]})
    dead, live = pair(os.path.dirname(vec_file(s)), "vectors.json")
    again = yb.LocalYarbow(root, embedding_client=client)
    assert not os.path.exists(dead) and os.path.exists(live)
    assert again._load_vectors("a") == {"k": [1.0]}


def _change_in_place(store, emb, new):
    vec = store.get_vector("a", "e")  # the cached object itself
    if hasattr(vec, "data") and isinstance(vec.data, list):
        vec.data[:] = new
    else:
        vec[:] = new


def _replace_entry(store, emb, new):
    store._vector_cache["a"]["e"] = emb.create_vector(new)


@pytest.mark.parametrize("change", [_change_in_place, _replace_entry])
def test_a_change_to_what_the_cache_holds_is_saved_and_searched(store, emb, form, change):
    store.add_vector("a", "e", "t")
    store.add_vector("a", "f", "u")
    query = store.embedding_client.embed("q").tolist()
    mems = [{"id": "e", "content": "t"}, {"id": "f", "content": "u"}]
    store.semantic_search("a", "q", mems)  # the search has seen the old vectors
    change(store, emb, query)
    if change is _replace_entry:
        hits = store.semantic_search("a", "q", mems)
        assert hits[0]["id"] == "e" and hits[0]["semantic_score"] == pytest.approx(1.0)
    store.add_vector("a", "g", "w")
    assert json.loads(open(vec_file(store)).read())["e"] == store._load_vectors("a")["e"]
    assert store._load_vectors("a")["e"] == pytest.approx(query)
    hits = store.semantic_search("a", "q", mems)
    assert hits[0]["id"] == "e" and hits[0]["semantic_score"] == pytest.approx(1.0)


@pytest.mark.parametrize("given", [[True, 0.5], [False, 1]])
def test_truth_values_written_as_given_load_again(yb, client, root, form, given):
    yb.LocalYarbow(root, embedding_client=client)._save_vectors("a", {"x": [1.0, 2.0], "b": given})
    assert open(os.path.join(root, "agents", "a", "vectors.json")).read() == json.dumps({"x": [1.0, 2.0], "b": given})
    cold = yb.LocalYarbow(root, embedding_client=client)
    assert cold._load_vectors("a") == {"x": [1.0, 2.0], "b": given}
    cold.add_vector("a", "y", "t")
    assert list(json.loads(open(os.path.join(root, "agents", "a", "vectors.json")).read())) == ["x", "b", "y"]


@pytest.mark.skipif(under_address_sanitizer(), reason="the address sanitizer holds freed memory in quarantine")
def test_memory_held_follows_the_live_vectors(yb, root, emb):
    # Each round keeps one tiny vector and replaces a large one: the native
    # copies of replaced vectors must not stay pinned by the kept ones.
    class C:
        dimension = 1

        def embed(self, text):
            return emb.create_vector([0.5] * (1 if text == "k" else 1 << 16))

    def rss_mb():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    s = yb.LocalYarbow(root, embedding_client=C())
    before = rss_mb()
    for r in range(30):
        s.add_vector("a", f"keep{r}", "k")
        for _ in range(4):
            s.add_vector("a", "churn", "c")
    assert rss_mb() - before < 22
