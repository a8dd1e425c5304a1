"""The process-wide memory vector store."""

import os
import threading
import time

import pytest


@pytest.fixture
def service_env(monkeypatch, embed_service):
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)


def test_one_store_rooted_by_the_first_call(yb, tmp_path, monkeypatch, service_env):
    monkeypatch.chdir(tmp_path)
    assert yb._yarbow_singleton is None
    s = yb.get_yarbow()
    assert yb.get_yarbow() is s is yb._yarbow_singleton
    assert yb.get_yarbow(str(tmp_path / "elsewhere")) is s
    assert str(s.root_path) == str(tmp_path / ".kelmora_data") and s.auto_embed is True
    assert not (tmp_path / "elsewhere").exists()


def test_reset_then_a_new_root(yb, tmp_path, service_env):
    yb.reset_yarbow()  # before any store: nothing visible happens
    old = yb.get_yarbow(root_path=str(tmp_path / "one"))
    yb.reset_yarbow()
    assert yb._yarbow_singleton is None
    new = yb.get_yarbow(str(tmp_path / "two"))
    assert new is not old and str(new.root_path) == str(tmp_path / "two")
    assert new.embedding_client is old.embedding_client  # the shared client stays
    assert old.add_vector("a", "e", "t") is not None  # the dropped store goes on working
    assert (tmp_path / "one" / "agents" / "a" / "vectors.json").exists()
    assert new._load_vectors("a") == {}


def test_root_path_must_be_text(yb):
    with pytest.raises(TypeError, match=r"Argument 'root_path' has incorrect type \(expected str, got NoneType\)"):
        yb.get_yarbow(None)
    assert yb._yarbow_singleton is None


def test_a_failed_construction_leaves_the_slot_empty(yb, tmp_path, service_env):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(NotADirectoryError):
        yb.get_yarbow(str(blocker / "root"))
    assert yb._yarbow_singleton is None
    assert str(yb.get_yarbow(str(tmp_path / "ok")).root_path) == str(tmp_path / "ok")


def test_racing_first_calls_build_one_store(yb, tmp_path, monkeypatch, service_env):
    built = []
    real = yb.get_embedding_client

    def slow_client(cache_path=None):
        built.append(cache_path)
        time.sleep(0.05)  # widen the window in which the others arrive
        return real(cache_path=cache_path)

    monkeypatch.setattr(yb, "get_embedding_client", slow_client)
    barrier = threading.Barrier(32)
    got = [None] * 32

    def call(i):
        barrier.wait()
        got[i] = yb.get_yarbow(str(tmp_path / f"root{i}"))

    threads = [threading.Thread(target=call, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and all(g is got[0] for g in got) and got[0] is not None
    assert len([n for n in os.listdir(tmp_path) if n.startswith("root")]) == 1


def test_get_during_resets_never_returns_none(yb, tmp_path, service_env):
    stop = threading.Event()
    seen = []

    def resetter():
        while not stop.is_set():
            yb.reset_yarbow()

    t = threading.Thread(target=resetter)
    t.start()
    try:
        for _ in range(200):
            seen.append(yb.get_yarbow(str(tmp_path / "r")))
    finally:
        stop.set()
        t.join()
    assert all(s is not None for s in seen)
