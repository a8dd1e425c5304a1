"""RetrievalConfig, the constructor, get_retriever / reset_retriever, module load."""

import dataclasses
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from brivane_mcp.kelmora import yarbow as _yarbow

FIELDS = [("semantic_top_k", 10), ("keyword_top_k", 10), ("final_top_k", 5), ("semantic_weight", 0.6),
          ("keyword_weight", 0.4), ("enable_query_expansion", False), ("enable_reflection", False),
          ("max_reflection_rounds", 2), ("min_score_threshold", 0.1)]


def test_config_record(bm):
    c = bm.RetrievalConfig()
    assert dataclasses.is_dataclass(c)
    assert [(f.name, f.default) for f in dataclasses.fields(c)] == FIELDS
    assert repr(c) == ("RetrievalConfig(semantic_top_k=10, keyword_top_k=10, final_top_k=5, semantic_weight=0.6, "
                       "keyword_weight=0.4, enable_query_expansion=False, enable_reflection=False, "
                       "max_reflection_rounds=2, min_score_threshold=0.1)")
    assert bm.RetrievalConfig(1, 2, 3) == bm.RetrievalConfig(semantic_top_k=1, keyword_top_k=2, final_top_k=3)
    assert bm.RetrievalConfig() != bm.RetrievalConfig(final_top_k=6)
    # Nothing is checked; fields are mutable.
    odd = bm.RetrievalConfig("x", None, [], enable_reflection="yes")
    assert odd.semantic_top_k == "x" and odd.enable_reflection == "yes"
    odd.final_top_k = 9
    assert odd.final_top_k == 9
    assert type(c).__module__ == bm.__name__ and type(c).__doc__


def test_constructor_keeps_its_arguments(bm, fake_store):
    store, config = fake_store(), bm.RetrievalConfig(final_top_k=3)
    r = bm.Brembel(config=config, yarbow=store)
    assert r.yarbow is store and r.config is config
    assert vars(r) == {"yarbow": store, "config": config}


class Falsy:
    def __bool__(self):
        return False


def test_constructor_defaults_to_the_shared_store(bm, monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    r = bm.Brembel()
    assert r.yarbow is _yarbow.get_yarbow() and r.config == bm.RetrievalConfig()
    # A false store or configuration counts as none given.
    r2 = bm.Brembel(Falsy(), Falsy())
    assert r2.yarbow is r.yarbow and r2.config == bm.RetrievalConfig() and r2.config is not r.config


def test_constructor_reads_get_yarbow_from_the_module(bm, monkeypatch):
    sentinel = object()
    monkeypatch.setattr(bm, "get_yarbow", lambda: sentinel)
    assert bm.Brembel().yarbow is sentinel


def test_get_retriever_first_call_wins_until_reset(bm, fake_store, monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    assert bm._retriever_singleton is None
    first = bm.get_retriever()
    assert first.yarbow is _yarbow.get_yarbow() and first.config == bm.RetrievalConfig()
    assert bm.get_retriever(fake_store(), bm.RetrievalConfig(final_top_k=1)) is first
    assert bm._retriever_singleton is first
    assert bm.reset_retriever() is None and bm._retriever_singleton is None
    config, store = bm.RetrievalConfig(final_top_k=2), fake_store()
    second = bm.get_retriever(config=config, yarbow=store)
    assert second is not first and second.config is config and second.yarbow is store
    # The retriever handed out before stays usable; the shared store was not reset.
    assert first.yarbow is _yarbow.get_yarbow()
    assert first.retrieve("ag", "q", []) == []


def test_get_retriever_failure_leaves_the_slot_empty(bm, fake_store, monkeypatch):
    def broken():
        raise OSError("no root")

    monkeypatch.setattr(bm, "get_yarbow", broken)
    with pytest.raises(OSError, match="no root"):
        bm.get_retriever()
    assert bm._retriever_singleton is None and not bm._retriever_lock.locked()
    store = fake_store()
    assert bm.get_retriever(store).yarbow is store


def test_get_retriever_with_racing_threads(bm, fake_store, monkeypatch):
    made = []

    def slow_store():
        time.sleep(0.05)
        made.append(fake_store())
        return made[-1]

    monkeypatch.setattr(bm, "get_yarbow", slow_store)
    start = threading.Barrier(32)
    got = [None] * 32

    def run(i):
        start.wait()
        got[i] = bm.get_retriever()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(made) == 1
    assert all(r is got[0] for r in got) and got[0].yarbow is made[0]


def test_reset_and_get_racing(bm, fake_store):
    store = fake_store()
    stop = threading.Event()
    seen, errors = [], []

    def getter():
        try:
            while not stop.is_set():
                r = bm.get_retriever(store)
                assert r is not None and r.yarbow is store
                seen.append(r)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def resetter():
        while not stop.is_set():
            bm.reset_retriever()

    threads = [threading.Thread(target=getter) for _ in range(8)] + [threading.Thread(target=resetter)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    while not seen and not errors:  # a busy machine may not have run a getter yet
        time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join()
    assert not errors and seen


def test_module_state(bm):
    assert type(bm._retriever_lock) is type(threading.Lock())
    assert bm.LocalYarbow is _yarbow.LocalYarbow and bm.get_yarbow is _yarbow.get_yarbow


def test_loading_calls_nothing(tmp_path):
    script = textwrap.dedent(
        """
        import os, sys
        from brivane_mcp.kelmora import brembel, yarbow, embedding
        assert brembel._retriever_singleton is None
        assert yarbow._yarbow_singleton is None and embedding._embedding_client_singleton is None
        import threading
        assert threading.active_count() == 1
        assert os.listdir(".") == []
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
