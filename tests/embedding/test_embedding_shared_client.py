import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest


@pytest.fixture(autouse=True)
def empty_slot(emb, monkeypatch, embed_service):
    """Each test starts with no shared client and leaves none behind; the
    service stands in for the default endpoint."""
    monkeypatch.setattr(emb, "_embedding_client_singleton", None)
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)


def test_created_once_by_racing_threads(emb, monkeypatch, capsys):
    built = []

    class Slow(emb.RemoteEmbeddingClient):
        def __init__(self, *args, **kwargs):
            built.append(kwargs)
            time.sleep(0.05)  # a wide window for the other threads
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(emb, "RemoteEmbeddingClient", Slow)
    barrier = threading.Barrier(32)
    got = [None] * 32

    def run(i):
        barrier.wait()
        got[i] = emb.get_embedding_client(f"/nonexistent/{i}")

    threads = [threading.Thread(target=run, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and isinstance(got[0], Slow)
    assert all(c is got[0] for c in got)
    assert emb._embedding_client_singleton is got[0]
    assert got[0]._cache_path == pathlib.Path(built[0]["cache_path"])
    assert len(capsys.readouterr().err.splitlines()) == 2  # one set of notices


def test_first_cache_path_wins(emb, tmp_path, capsys):
    first = emb.get_embedding_client(str(tmp_path / "a"))
    assert emb.get_embedding_client(str(tmp_path / "b")) is first
    assert emb.get_embedding_client() is first
    assert first._cache_path == tmp_path / "a"
    assert len(capsys.readouterr().err.splitlines()) == 2
    with pytest.raises(TypeError, match="Argument 'cache_path' has incorrect type \\(expected str, got PosixPath\\)"):
        emb.get_embedding_client(tmp_path)


@pytest.mark.parametrize("path", [None, ""])
def test_no_folder_keeps_the_cache_in_memory(emb, path):
    assert emb.get_embedding_client(path)._cache_path is None


def test_failed_construction_leaves_the_slot_empty(emb, monkeypatch):
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", "many")
    with pytest.raises(ValueError):
        emb.get_embedding_client()
    assert emb._embedding_client_singleton is None
    monkeypatch.setenv("REMOTE_EMBEDDING_DIMENSION", "16")
    assert emb.get_embedding_client().dimension == 16


def test_reset_saves_and_drops_the_client(emb, embed_service, tmp_path, capsys):
    old = emb.get_embedding_client(str(tmp_path))
    old.embed("a")
    old.embed("b")
    assert not (tmp_path / "embedding_cache.json").exists()
    emb.reset_embedding_client()
    assert emb._embedding_client_singleton is None
    saved = json.loads((tmp_path / "embedding_cache.json").read_text())
    assert sorted(saved) == sorted(old._get_cache_key(t) for t in "ab")

    capsys.readouterr()
    new = emb.get_embedding_client(str(tmp_path / "elsewhere"))
    assert new is not old and new._cache_path == tmp_path / "elsewhere"
    assert capsys.readouterr().err.startswith("[Embedding] Using REST API: ")
    old.embed("c")  # a holder of the old client keeps using it
    assert len(old._cache) == 3
    emb.reset_embedding_client()
    emb.reset_embedding_client()  # an empty slot: nothing to do


def test_reset_without_new_entries_writes_nothing(emb, tmp_path):
    c = emb.get_embedding_client(str(tmp_path))
    c.embed("a")
    c.save_cache()
    (tmp_path / "embedding_cache.json").write_text("{}")
    emb.reset_embedding_client()
    assert (tmp_path / "embedding_cache.json").read_text() == "{}"


def run_python(code: str, env: dict) -> subprocess.CompletedProcess:
    env = dict(os.environ, **env, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=120
    )


@pytest.mark.parametrize(
    "steps, saved",
    [
        ("c.embed('a'); c.embed('b')", "ab"),
        ("c.embed('a'); e.reset_embedding_client(); c.embed('b')", "a"),
        ("c.embed('a'); c.embed('b'); c.clear_cache()", None),
        ("c.embed('a'); d = e.RemoteEmbeddingClient(cache_path=folder + '/own'); d.embed('z')", "a"),
    ],
    ids=["saved-at-exit", "dropped-client-not-saved-again", "cleared", "own-client"],
)
def test_unsaved_entries_at_exit(embed_service, tmp_path, steps, saved):
    r = run_python(
        f"""
        from brivane_mcp.kelmora import embedding as e
        folder = {str(tmp_path)!r}
        c = e.get_embedding_client(folder)
        {steps}
        """,
        {"REMOTE_EMBEDDING_URL": embed_service.rest_url},
    )
    assert r.returncode == 0, r.stderr
    path = tmp_path / "embedding_cache.json"
    if saved is None:
        assert not path.exists()
        return
    import hashlib

    keys = sorted(hashlib.sha256(t.encode()).hexdigest()[:16] for t in saved)
    assert sorted(json.loads(path.read_text())) == keys
    if "own" in steps:
        assert list(json.loads((tmp_path / "own" / "embedding_cache.json").read_text())) == [
            hashlib.sha256(b"z").hexdigest()[:16]
        ]


# -- module functions ---------------------------------------------------------


def test_get_embedding_and_embeddings_use_the_shared_client(emb, embed_service):
    v = emb.get_embedding("x")
    shared = emb._embedding_client_singleton
    assert shared is not None and shared._cache_path is None
    assert [float(a) for a in v.tolist()] == pytest.approx(embed_service.unit_vector_for("x"), rel=1e-6)
    out = emb.get_embeddings(["x", "y"])
    assert len(out) == 2 and len(embed_service.requests) == 2  # "x" came from the cache
    assert emb.get_embedding_client() is shared


def test_get_embeddings_of_nothing_still_creates_the_client(emb, capsys):
    assert emb.get_embeddings([]) == []
    assert emb._embedding_client_singleton is not None
    assert "Batch" not in capsys.readouterr().err


class Fake:
    def embed(self, text):
        return ("embed", text)

    def embed_batch(self, texts, max_workers=10):
        return ("batch", texts, max_workers)


def test_any_client_with_the_operation_serves(emb):
    assert emb.get_embedding("t", Fake()) == ("embed", "t")
    assert emb.get_embeddings(["t"], client=Fake()) == ("batch", ["t"], 10)
    with pytest.raises(AttributeError):
        emb.get_embedding("t", object())
    assert emb._embedding_client_singleton is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda e: e.get_embedding(3), "Argument 'text' has incorrect type \\(expected str, got int\\)"),
        (lambda e: e.get_embeddings("ab"), "Argument 'texts' has incorrect type \\(expected list, got str\\)"),
        (lambda e: e.get_embeddings(("a",), Fake()), "Argument 'texts' has incorrect type"),
    ],
)
def test_argument_errors_create_no_client(emb, call, message):
    with pytest.raises(TypeError, match=message):
        call(emb)
    assert emb._embedding_client_singleton is None
