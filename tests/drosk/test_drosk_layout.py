"""Store layout: construction, configuration, agent folders and agent lists."""

import datetime
import json
import logging
import os
import pathlib

import pytest

from brivane_mcp.kelmora_coding import drosk as _drosk

from drosk_util import host_json, read


def test_construction_creates_the_layout(drosk, tmp_path):
    root = tmp_path / "deep" / "er" / "root"
    s = drosk.CodingContextStore(str(root))
    assert s.root_path == str(root)
    assert sorted(os.listdir(root)) == ["agents", "chunks.json", "config.json", "index"]
    assert read(root / "chunks.json") == b"{}"
    cfg = json.loads(read(root / "config.json"))
    assert list(cfg) == ["version", "created_at", "stale_days_threshold", "module"]
    assert (cfg["version"], cfg["stale_days_threshold"], cfg["module"]) == ("1.0.0", 30, "kelmora_coding")
    datetime.datetime.fromisoformat(cfg["created_at"])
    assert read(root / "config.json") == host_json(cfg)
    assert s._config == cfg and s._global_index == {}
    assert [k for k in vars(s)] == ["root_path", "agents_path", "index_path", "chunks_path", "config_path",
                                    "_lock", "global_index_path", "_config", "_global_index"]


def test_second_construction_changes_nothing(drosk, root, monkeypatch):
    drosk.CodingContextStore(root)
    before = {n: read(os.path.join(root, n)) for n in ("chunks.json", "config.json")}
    monkeypatch.setattr(drosk, "STALE_DAYS_THRESHOLD", 7)
    s = drosk.CodingContextStore(root)
    assert {n: read(os.path.join(root, n)) for n in before} == before
    assert s._config["stale_days_threshold"] == 30


def test_new_config_takes_the_constant_at_creation(drosk, root, monkeypatch):
    monkeypatch.setattr(drosk, "STALE_DAYS_THRESHOLD", 7)
    assert drosk.CodingContextStore(root)._config["stale_days_threshold"] == 7


class SubStore(_drosk.CodingContextStore):
    """A store class defined in another module than the store's."""


def test_subclass_in_another_module_uses_this_modules_names(drosk, root, monkeypatch, src):
    monkeypatch.setattr(drosk, "STALE_DAYS_THRESHOLD", 9)
    s = SubStore(root)
    assert s._config["stale_days_threshold"] == 9
    path = src("a.py")
    assert s.store_file_chunks("a", path, [{"hash_id": "h", "content": "x", "type": "function", "name": "f",
                                             "start_line": 1, "end_line": 1}])
    assert s.retrieve_file_context("a", path)


def test_default_and_relative_roots_become_absolute(drosk, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert drosk.CodingContextStore().root_path == str(tmp_path / ".kelmora_coding")
    # "." components vanish; ".." is kept as written (see test_drosk_root_path.py)
    assert drosk.CodingContextStore("a/./b/../c").root_path == f"{tmp_path}/a/b/../c"
    assert drosk.CodingContextStore("").root_path == str(tmp_path)


def test_damaged_config_fails_construction_and_stays(drosk, root):
    os.makedirs(root)
    with open(os.path.join(root, "config.json"), "w") as f:
        f.write("{not json")
    with pytest.raises(json.JSONDecodeError):
        drosk.CodingContextStore(root)
    assert read(os.path.join(root, "config.json")) == b"{not json"


@pytest.mark.parametrize("call, name, expected, got", [
    (lambda d, s: d.CodingContextStore(pathlib.Path("x")), "root_path", "str", "PosixPath"),
    (lambda d, s: s._load_agent_data(1, "file_contexts"), "agent_id", "str", "int"),
    (lambda d, s: s._save_agent_data("a", "file_contexts", ()), "data", "list", "tuple"),
    (lambda d, s: s.store_file_chunks("a", "f.py", ({},)), "chunks", "list", "tuple"),
    (lambda d, s: s.store_file_chunks("a", None, []), "file_path", "str", "NoneType"),
    (lambda d, s: s.store_file_chunks("a", "f.py", [], language=None), "language", "str", "NoneType"),
    (lambda d, s: s.list_code_mems("a", limit="2"), "limit", "int", "str"),
    (lambda d, s: s.cache_chunk([]), "chunk_data", "dict", "list"),
    (lambda d, s: s._update_global_index("a.py", ("x",)), "symbols", "list", "tuple"),
    (lambda d, s: s.get_cached_chunk(b"h"), "hash_id", "str", "bytes"),
])
def test_argument_types(drosk, store, call, name, expected, got):
    msg = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError) as e:
        call(drosk, store)
    assert str(e.value) == msg
    assert os.listdir(store.agents_path) == []


@pytest.mark.parametrize("agent, folder", [
    ("team/alpha.1", "team_alpha_1"),
    ("..", "__"),
    ("\u00eb", "\u00eb"),
    ("e\u0308", "e_"),
    ("a\U0001F600b", "a_b"),
    ("\u0663\u00bd", "\u0663\u00bd"),
    ("x.y", "x_y"),
])
def test_safe_ids(store, agent, folder):
    assert store._get_agent_path(agent) == os.path.join(store.agents_path, folder)
    store._load_agent_data(agent, "file_contexts")
    assert os.listdir(store.agents_path) == [folder]


@pytest.mark.parametrize("call", [
    lambda s: s._get_agent_path(""),
    lambda s: s._ensure_agent(""),
    lambda s: s._load_agent_data("", "file_contexts"),
    lambda s: s._save_agent_data("", "file_contexts", []),
    lambda s: s.store_file_chunks("", "a.py", []),
    lambda s: s.retrieve_file_context("", "a.py"),
    lambda s: s.list_code_mems(""),
    lambda s: s.delete_code_mem("", "a.py"),
])
def test_empty_agent_id_is_refused(store, call):
    with pytest.raises(ValueError, match="agent_id"):
        call(store)
    assert os.listdir(store.agents_path) == []


@pytest.mark.parametrize("data_type", ["", ".", "..", "../config", "a/b", "x.json", "file contexts"])
def test_data_type_must_be_a_plain_name(store, data_type):
    with pytest.raises(ValueError, match="data_type"):
        store._save_agent_data("a", data_type, [1])
    with pytest.raises(ValueError, match="data_type"):
        store._load_agent_data("a", data_type)
    assert sorted(os.listdir(store.root_path)) == ["agents", "chunks.json", "config.json", "index"]


def test_first_use_of_an_agent_writes_its_defaults(store):
    assert store._load_agent_data("a", "file_contexts") == []
    folder = store._get_agent_path("a")
    assert sorted(os.listdir(folder)) == ["coding_sessions.json", "file_contexts.json", "settings.json"]
    assert read(os.path.join(folder, "file_contexts.json")) == b"[]"
    assert read(os.path.join(folder, "coding_sessions.json")) == b"[]"
    settings = json.loads(read(os.path.join(folder, "settings.json")))
    assert list(settings) == ["created_at"]
    assert read(os.path.join(folder, "settings.json")) == host_json(settings)
    # A data type without a file reads as empty and creates nothing.
    assert store._load_agent_data("a", "other") == []
    assert not os.path.exists(os.path.join(folder, "other.json"))


def test_settings_rewritten_only_when_missing(store):
    store._load_agent_data("a", "coding_sessions")
    path = os.path.join(store._get_agent_path("a"), "settings.json")
    first = read(path)
    store._save_agent_data("a", "coding_sessions", [])
    assert read(path) == first
    os.remove(path)
    store._load_agent_data("a", "coding_sessions")
    assert list(json.loads(read(path))) == ["created_at"]


def test_saved_lists_match_the_host_json(store):
    data = [{"name": "caf\u00e9 \U0001F600", "n": 1.5, "ok": True, "none": None, "nested": {"l": [1, [], {}]}},
            {"when": datetime.date(2024, 1, 2), "path": pathlib.PurePosixPath("a/b")}]
    store._save_agent_data("a", "coding_sessions", data)
    path = os.path.join(store._get_agent_path("a"), "coding_sessions.json")
    assert read(path) == host_json(data, default=str)
    assert read(path).isascii()
    store._save_agent_data("a", "coding_sessions", [])
    assert read(path) == b"[]"


@pytest.mark.parametrize("content, outcome", [
    (b'{"a": 1}', TypeError),
    (b"null", None),
    (b"[1,\n", json.JSONDecodeError),
    (b"[\"\xff\"]", UnicodeDecodeError),
])
def test_damaged_lists_raise_and_stay(store, content, outcome):
    store._load_agent_data("a", "file_contexts")
    path = os.path.join(store._get_agent_path("a"), "file_contexts.json")
    with open(path, "wb") as f:
        f.write(content)
    if outcome is None:
        assert store._load_agent_data("a", "file_contexts") is None
    else:
        with pytest.raises(outcome) as loaded:
            store._load_agent_data("a", "file_contexts")
        with pytest.raises(outcome) as listed:
            store.list_code_mems("a")
        assert str(listed.value) == str(loaded.value)
    assert read(path) == content
    with pytest.raises(TypeError):
        store._load_agent_data("a", "settings")


def test_damaged_list_is_moved_aside_before_overwrite(store, caplog):
    store._load_agent_data("a", "coding_sessions")
    folder = store._get_agent_path("a")
    with open(os.path.join(folder, "coding_sessions.json"), "w") as f:
        f.write("[{broken")
    with caplog.at_level(logging.WARNING):
        store._save_agent_data("a", "coding_sessions", [1])
    aside = [n for n in os.listdir(folder) if n.startswith("coding_sessions.json.corrupt-")]
    assert len(aside) == 1
    assert read(os.path.join(folder, aside[0])) == b"[{broken"
    assert read(os.path.join(folder, "coding_sessions.json")) == host_json([1])
    assert any("coding_sessions.json" in r.getMessage() for r in caplog.records)


def test_lock_is_reentrant_and_usable(store):
    with store._lock:
        with store._lock:
            store._save_agent_data("a", "file_contexts", [])
    assert store._load_agent_data("a", "file_contexts") == []
