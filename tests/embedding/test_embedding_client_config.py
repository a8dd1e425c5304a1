import pathlib

import pytest

DEFAULT_PATH = "/gradio_api/call/embed_dense"


def notices(capsys):
    return capsys.readouterr().err.splitlines()


def test_defaults(emb, capsys):
    c = emb.RemoteEmbeddingClient()
    url = emb.RemoteEmbeddingClient.DEFAULT_API_URL
    assert url.startswith("https://") and url.endswith(DEFAULT_PATH)
    assert emb.RemoteEmbeddingClient.DEFAULT_DIMENSION == 768
    assert (c.api_url, c.api_key, c.model_name, c.dimension, c.timeout) == (url, None, "dense-embedding", 768, 60)
    assert c.cache_embeddings is True and c._is_gradio is True
    assert c._cache == {} and c._cache_path is None
    assert notices(capsys) == [f"[Embedding] Using Gradio API: {url}", "[Embedding] Dimension: 768"]


@pytest.mark.parametrize(
    "env, arg, expected",
    [
        ({"REMOTE_EMBEDDING_URL": "http://a/embed"}, None, "http://a/embed"),
        ({"REMOTE_EMBEDDING_URL": "", "EMBEDDING_API_URL": "http://b/x"}, None, "http://b/x"),
        ({"EMBEDDING_API_URL": "http://b/x", "BRIVANE_API_URL": "http://c/x"}, None, "http://b/x"),
        ({"BRIVANE_API_URL": "http://c/x"}, None, "http://c/x"),
        ({"REMOTE_EMBEDDING_URL": "http://a/embed"}, "", "http://a/embed"),
        ({"REMOTE_EMBEDDING_URL": "http://a/embed"}, "http://arg/x", "http://arg/x"),
    ],
)
def test_endpoint_chain(emb, monkeypatch, capsys, env, arg, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    c = emb.RemoteEmbeddingClient(api_url=arg)
    assert c.api_url == expected
    assert c._is_gradio is False
    assert notices(capsys)[0] == f"[Embedding] Using REST API: {expected}"


def test_class_constant_is_read_at_construction(emb, monkeypatch, make_client):
    monkeypatch.setattr(emb.RemoteEmbeddingClient, "DEFAULT_API_URL", "http://127.0.0.1:9/embed")
    monkeypatch.setattr(emb.RemoteEmbeddingClient, "DEFAULT_DIMENSION", 12)
    c = make_client()
    assert (c.api_url, c.dimension, c._is_gradio) == ("http://127.0.0.1:9/embed", 12, False)


@pytest.mark.parametrize(
    "url, gradio",
    [
        ("http://h/gradio_api/x", True),
        ("http://h/v1/call/embed", True),
        ("http://h/callx/embed", False),
        ("http://h/GRADIO_API", False),
    ],
)
def test_protocol_choice(make_client, url, gradio):
    assert make_client(api_url=url)._is_gradio is gradio


@pytest.mark.parametrize(
    "env, arg, expected",
    [
        ({"EMBEDDING_API_KEY": "e", "BRIVANE_API_KEY": "b", "HF_TOKEN": "h"}, "arg", "arg"),
        ({"EMBEDDING_API_KEY": "e", "BRIVANE_API_KEY": "b", "HF_TOKEN": "h"}, "", "e"),
        ({"EMBEDDING_API_KEY": "", "BRIVANE_API_KEY": "b", "HF_TOKEN": "h"}, None, "b"),
        ({"EMBEDDING_API_KEY": "", "BRIVANE_API_KEY": "", "HF_TOKEN": "h"}, None, "h"),
        ({"HF_TOKEN": ""}, None, ""),
        ({}, None, None),
    ],
)
def test_key_chain(make_client, monkeypatch, env, arg, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert make_client(api_key=arg).api_key == expected


@pytest.mark.parametrize(
    "env, arg, expected",
    [
        ("1024", None, 1024),
        (" +1_024\n", None, 1024),
        ("-3", None, -3),
        ("0", 0, 0),
        ("", None, 768),
        ("not a number", 5, 5),
        (None, 3.9, 3),
        (None, True, 1),
    ],
)
def test_dimension_chain(make_client, monkeypatch, env, arg, expected):
    if env is not None:
        monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", env)
    c = make_client(dimension=arg)
    assert c.dimension == expected and type(c.dimension) is int


@pytest.mark.parametrize("value", ["abc", "1.5", "1__0"])
def test_dimension_variable_must_be_an_integer(emb, monkeypatch, value):
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", value)
    with pytest.raises(ValueError, match="invalid literal for int"):
        emb.RemoteEmbeddingClient()


def test_other_arguments(make_client, tmp_path):
    c = make_client(api_url="http://h/x", model_name="m", timeout=7.9, cache_embeddings=[], cache_path=str(tmp_path))
    assert (c.model_name, c.timeout, c.cache_embeddings) == ("m", 7, False)
    assert c._cache_path == pathlib.Path(tmp_path)
    assert make_client(cache_path="")._cache_path is None
    c = make_client("http://p/x", "k", "m2", 9, 3, False, None)
    assert (c.api_url, c.api_key, c.model_name, c.dimension, c.timeout, c.cache_embeddings) == (
        "http://p/x", "k", "m2", 9, 3, False)


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"api_url": 1}, "api_url", "str", "int"),
        ({"api_key": b"k"}, "api_key", "str", "bytes"),
        ({"model_name": None}, "model_name", "str", "NoneType"),
        ({"dimension": "5"}, "dimension", "int", "str"),
        ({"timeout": None}, "timeout", "int", "NoneType"),
        ({"cache_path": pathlib.Path("x")}, "cache_path", "str", "PosixPath"),
        ({"api_url": type("S", (str,), {})("http://h/x")}, "api_url", "str", "S"),
    ],
)
def test_argument_types(emb, kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        emb.RemoteEmbeddingClient(**kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("key", ["abc\ndef", "abc\r\nX-Injected: 1", "a\x00b", "a\x7fb", "a\x85b"])
@pytest.mark.parametrize("via", ["argument", "variable"])
def test_key_with_control_characters_is_refused(emb, monkeypatch, capsys, key, via):
    if via == "variable":
        monkeypatch.setenv("EMBEDDING_API_KEY", key.replace("\x00", "\x01"))
        key = None
    with pytest.raises(ValueError, match="api_key"):
        emb.RemoteEmbeddingClient(api_key=key)
    assert capsys.readouterr().err == ""  # no client, no notices


def test_start_notice_masks_credentials(emb, capsys):
    url = "http://user:hunter2@127.0.0.1:9/embed?token=s3cret&mode=fast#frag"
    c = emb.RemoteEmbeddingClient(api_url=url, api_key="the-key")
    err = capsys.readouterr().err
    assert err.splitlines()[0] == "[Embedding] Using REST API: http://***@127.0.0.1:9/embed?token=***&mode=***#frag"
    assert "hunter2" not in err and "s3cret" not in err and "the-key" not in err
    assert c.api_url == url
