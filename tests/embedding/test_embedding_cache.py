import hashlib
import json
import os

import pytest

CACHE_FILE = "embedding_cache.json"


def values(v):
    return [float(x) for x in v.tolist()]


def read_cache(folder):
    return (folder / CACHE_FILE).read_text(encoding="utf-8")


@pytest.fixture
def cached_client(make_client, embed_service, tmp_path):
    """A REST client on the test service with a cache folder."""

    def make(folder=None, **kwargs):
        folder = tmp_path / "cache" if folder is None else folder
        return make_client(api_url=embed_service.rest_url, cache_path=str(folder), **kwargs)

    return make


# -- the key ------------------------------------------------------------------


@pytest.mark.parametrize("text", ["", "hello", "Hello", "hello ", "h\u00e9llo \U0001f600"])
def test_cache_key_is_a_sha256_prefix(make_client, text):
    c = make_client(api_url="http://127.0.0.1:9/embed")
    assert c._get_cache_key(text) == hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def test_cache_key_refuses_other_types(make_client):
    c = make_client(api_url="http://127.0.0.1:9/embed")
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        c._get_cache_key(b"hello")


# -- the file -----------------------------------------------------------------


@pytest.mark.parametrize(
    "entries, expected",
    [
        ({}, {"array": "{}", "plain": "{}"}),
        (
            {"k1": [0.1, 1.0, -2.5], "0123456789abcdef": [0.0, 0.0]},
            {
                "array": '{"k1": [0.10000000149011612, 1.0, -2.5], "0123456789abcdef": [0.0, 0.0]}',
                "plain": '{"k1": [0.1, 1.0, -2.5], "0123456789abcdef": [0.0, 0.0]}',
            },
        ),
    ],
)
def test_file_format(emb, make_client, tmp_path, form, entries, expected):
    c = make_client(api_url="http://127.0.0.1:9/embed", cache_path=str(tmp_path))
    for k, v in entries.items():
        c._cache[k] = emb.create_vector(v)
    c.save_cache()
    text = read_cache(tmp_path)
    assert text == expected[form]
    # The host's json writes the same bytes for the same lists.
    assert text == json.dumps({k: v.tolist() for k, v in c._cache.items()})
    assert os.listdir(tmp_path) == [CACHE_FILE]  # no temporary file left behind


def test_saved_vectors_read_back_exactly(cached_client, embed_service, tmp_path, form):
    first = cached_client()
    vectors = {t: first.embed(t) for t in ["alpha", "beta", "gamma"]}
    first.save_cache()
    # Arrays of another length stand beside the others.
    data = json.loads(read_cache(tmp_path / "cache"))
    data["short"] = [0.25, -0.5]
    (tmp_path / "cache" / CACHE_FILE).write_text(json.dumps(data))

    second = cached_client()
    assert len(second._cache) == 4
    for text, v in vectors.items():
        assert values(second._cache[second._get_cache_key(text)]) == values(v)
    assert values(second._cache["short"]) == [0.25, -0.5]
    n_requests = len(embed_service.requests)
    second.embed("beta")
    assert len(embed_service.requests) == n_requests


def test_load_notices(emb, embed_service, tmp_path, capsys):
    folder = tmp_path / "cache"
    folder.mkdir()
    (folder / CACHE_FILE).write_text('{"a": [1.0], "b": [0.0, 1.0]}')
    emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(folder))
    (folder / CACHE_FILE).write_text("{}")
    emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(folder))
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == "[Embedding] Loaded 2 cached embeddings"
    assert lines[1].startswith("[Embedding] Using REST API: ")
    assert lines[3] == "[Embedding] Loaded 0 cached embeddings"


@pytest.mark.parametrize(
    "content, message",
    [
        (b"[1, 2]", "'list' object has no attribute 'items'"),
        (b"null", "'NoneType' object has no attribute 'items'"),
        (b"not json", "Expecting value: line 1 column 1 (char 0)"),
        (b'{"a": [1.0], "b": 5}', "Argument 'data' has incorrect type"),
        (b'{"a": [1.0]', "Expecting ',' delimiter"),
        (b"\xff{}", "codec can't decode byte 0xff"),
    ],
)
def test_damaged_file_is_kept_until_it_is_moved_aside(emb, embed_service, tmp_path, capsys, content, message):
    folder = tmp_path / "cache"
    folder.mkdir()
    (folder / CACHE_FILE).write_bytes(content)
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(folder))
    first = capsys.readouterr().err.splitlines()[0]
    assert first.startswith("[Embedding] Failed to load cache: ") and message in first
    assert c._cache == {}
    assert (folder / CACHE_FILE).read_bytes() == content  # loading changes nothing

    v = c.embed("x")  # the client works on an empty cache
    assert len(v) == 8
    c.save_cache()
    aside = [p for p in folder.iterdir() if p.name.startswith(CACHE_FILE + ".corrupt-")]
    assert len(aside) == 1 and aside[0].read_bytes() == content
    assert list(json.loads(read_cache(folder))) == [c._get_cache_key("x")]
    c.save_cache()  # the second save just rewrites
    assert len(list(folder.iterdir())) == 2


def test_clear_moves_a_damaged_file_aside(emb, embed_service, tmp_path, capsys):
    folder = tmp_path / "cache"
    folder.mkdir()
    (folder / CACHE_FILE).write_bytes(b"garbage")
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(folder))
    c.clear_cache()
    (aside,) = folder.iterdir()
    assert aside.name.startswith(CACHE_FILE + ".corrupt-") and aside.read_bytes() == b"garbage"


def test_missing_folder_is_created_by_the_first_save(cached_client, tmp_path, capsys):
    folder = tmp_path / "a" / "b" / "cache"
    c = cached_client(folder)
    assert not (tmp_path / "a").exists()
    c.embed("x")
    c.save_cache()
    assert list(json.loads(read_cache(folder))) == [c._get_cache_key("x")]
    assert capsys.readouterr().err == ""


def test_folder_that_is_a_file(emb, embed_service, tmp_path, capsys):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(blocker))
    assert not capsys.readouterr().err.startswith("[Embedding] Failed")  # nothing to load
    c.embed("x")
    c.save_cache()
    err = capsys.readouterr().err
    assert err.startswith("[Embedding] Failed to save cache: [Errno 17] File exists: ")
    assert blocker.read_text() == "x"
    c.clear_cache()  # no file inside a file: nothing to delete
    assert c._cache == {}


def test_folder_with_a_nul_touches_no_other_path(emb, embed_service, tmp_path, capsys):
    # Cut at the NUL, the folder's file would be this unrelated file.
    other = tmp_path / "notes.txt"
    other.write_text('{"k": [1.0]}')
    c = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_path=str(other) + "\x00")
    assert c._cache == {}
    assert not capsys.readouterr().err.startswith("[Embedding] Loaded")
    c.embed("x")
    c.save_cache()
    assert capsys.readouterr().err == "[Embedding] Failed to save cache: embedded null byte\n"
    c.clear_cache()
    assert c._cache == {}
    assert other.read_text() == '{"k": [1.0]}' and list(tmp_path.iterdir()) == [other]


# -- periodic save ------------------------------------------------------------


def fill(emb, client, n, prefix="pre"):
    for i in range(n):
        client._cache[f"{prefix}{i}"] = emb.create_vector([float(i)])


def test_saved_at_every_hundredth_entry(emb, cached_client, embed_service, tmp_path):
    folder = tmp_path / "cache"
    c = cached_client()
    fill(emb, c, 98)
    c.embed("a")  # 99 entries
    assert not folder.exists()
    c.embed("b")  # 100
    assert len(json.loads(read_cache(folder))) == 100
    c.embed("b")  # a hit inserts nothing
    fill(emb, c, 99, prefix="more")  # 199
    c.embed("c")  # 200
    assert len(json.loads(read_cache(folder))) == 200


def test_entries_loaded_from_the_file_count(emb, cached_client, tmp_path):
    folder = tmp_path / "cache"
    folder.mkdir()
    (folder / CACHE_FILE).write_text(json.dumps({f"k{i}": [1.0] for i in range(99)}))
    c = cached_client()
    c.embed("new")
    saved = json.loads(read_cache(folder))
    assert len(saved) == 100 and c._get_cache_key("new") in saved


def test_memory_only_cache_writes_nothing(emb, make_client, embed_service, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    c = make_client(api_url=embed_service.rest_url)
    fill(emb, c, 99)
    c.embed("a")
    c.save_cache()
    c.clear_cache()
    assert list(tmp_path.iterdir()) == []
    assert c._cache == {}


def test_clear_cache(cached_client, tmp_path, embed_service):
    folder = tmp_path / "cache"
    c = cached_client()
    c.embed("a")
    c.save_cache()
    c.clear_cache()
    assert c._cache == {} and list(folder.iterdir()) == []
    c.clear_cache()
    c.embed("a")  # asked again after the clear
    assert len(embed_service.requests) == 2


def test_save_cache_without_folder_is_silent(make_client, capsys):
    make_client(api_url="http://127.0.0.1:9/embed").save_cache()
    assert capsys.readouterr().err == ""
