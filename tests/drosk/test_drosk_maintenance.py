"""Invalidation, stale cleanup, and listing and deleting agents."""

import datetime
import json
import os

import pytest

from drosk_util import chunk, contexts_file, read


def paths(store, agent="a"):
    return [r.get("file_path") for r in store._load_agent_data(agent, "file_contexts")]


def inode(path):
    return os.stat(path).st_ino


# ---------------------------------------------------------------- one file

@pytest.mark.parametrize("given", ["src//a.py", "./src/a.py", "src/a.py", "src/b/../a.py"])
def test_invalidate_one_file(store, given):
    store.store_file_chunks("a", "src/a.py", [chunk("f", hash_id="h1"), chunk("g", hash_id="h2"),
                                              chunk("h", hash_id="h1"), {"hash_id": ""}, {"hash_id": None}, {}])
    store.store_file_chunks("a", "src/other.py", [chunk("f", hash_id="h3")])
    store.store_file_chunks("b", "src/a.py", [chunk("k")])
    assert store.invalidate_with_vectors("a", given) == {"removed": True, "hash_ids": ["h1", "h2", "h1"],
                                                          "file_path": "src/a.py"}
    assert paths(store) == ["src/other.py"]
    # The index is shared by the root: agent b's record no longer has symbols there.
    assert store._global_index == {"f": ["src/other.py"]}
    assert json.loads(read(store.global_index_path)) == store._global_index
    assert paths(store, "b") == ["src/a.py"]


@pytest.mark.parametrize("given", ["SRC/a.py", "src/A.py", "/src/a.py", "src/a.py/x"])
def test_invalidating_an_unknown_path_changes_nothing(store, given):
    store.store_file_chunks("a", "src/a.py", [chunk("f")])
    before = (read(contexts_file(store)), inode(contexts_file(store)), inode(store.global_index_path))
    assert store.invalidate_with_vectors("a", given) == {"removed": False, "hash_ids": []}
    assert (read(contexts_file(store)), inode(contexts_file(store)), inode(store.global_index_path)) == before


def test_invalidating_for_a_new_agent_creates_its_folder(store):
    assert store.invalidate_with_vectors("new", "x.py") == {"removed": False, "hash_ids": []}
    assert os.listdir(store.agents_path) == ["new"]


def test_invalidated_record_without_chunks(store):
    store._save_agent_data("a", "file_contexts", [{"file_path": "x.py"}, {"file_path": "x.py", "chunks": None}])
    assert store.invalidate_with_vectors("a", "x.py")["hash_ids"] == []
    assert store.invalidate_with_vectors("a", "./x.py")["hash_ids"] == []
    assert paths(store) == []


# ---------------------------------------------------------------- stale files

@pytest.fixture
def tree(store, tmp_path, monkeypatch):
    """Records for files in each state, stored through the store from tmp_path."""
    monkeypatch.chdir(tmp_path)
    os.makedirs("src/folder")
    for name in ("same", "crlf", "edited", "deleted"):
        with open(f"src/{name}.py", "wb") as f:
            f.write(b"a = 1\nb = 2\n")
    for name in ("same", "crlf", "edited", "deleted", "late"):
        store.store_file_chunks("a", f"src/{name}.py", [chunk(name, hash_id=f"h-{name}")])
    store.store_file_chunks("a", "src/folder", [chunk("d")])
    with open("src/crlf.py", "wb") as f:
        f.write(b"a = 1\r\nb = 2\r\n")
    with open("src/edited.py", "wb") as f:
        f.write(b"a = 1\nb = 3\n")
    os.remove("src/deleted.py")
    with open("src/late.py", "wb") as f:           # stored while missing, readable now
        f.write(b"x\n")
    return store


def test_invalidate_stale(tree):
    result = tree.invalidate_stale("a")
    assert result == {"invalidated": 3, "hash_ids": ["h-edited", "h-deleted", "h-late"],
                      "files": ["src/edited.py", "src/deleted.py", "src/late.py"]}
    assert paths(tree) == ["src/same.py", "src/crlf.py", "src/folder"]
    indexed = {p for ps in tree._global_index.values() for p in ps}
    assert indexed == {"src/same.py", "src/crlf.py", "src/folder"}
    assert json.loads(read(tree.global_index_path)) == tree._global_index


def test_nothing_stale_writes_nothing(tree):
    tree.invalidate_stale("a")
    before = (inode(contexts_file(tree)), inode(tree.global_index_path))
    assert tree.invalidate_stale("a") == {"invalidated": 0, "hash_ids": [], "files": []}
    assert (inode(contexts_file(tree)), inode(tree.global_index_path)) == before


def test_stale_odd_records(store, tmp_path):
    edited = tmp_path / "e.py"
    edited.write_text("new\n")
    store._save_agent_data("a", "file_contexts", [
        {"chunks": [{"hash_id": "no-path"}]},                                  # never stale
        {"file_path": str(edited), "chunks": [{"hash_id": "h1"}, "bad", {"hash_id": "h2"}]},
        {"file_path": str(tmp_path / "gone.py")},
        {"file_path": str(tmp_path) + "/./e.py", "chunks": [{"hash_id": "dup"}], "content_hash": "x"},
    ])
    result = store.invalidate_stale("a")
    # The damaged chunk list ends that record's hashes; the duplicate path is stale in its own right.
    assert result == {"invalidated": 3, "hash_ids": ["h1", "dup"],
                      "files": [str(edited), str(tmp_path / "gone.py"), str(tmp_path) + "/./e.py"]}
    assert paths(store) == [None]


def test_duplicate_of_a_stale_path_goes_with_it(store, tmp_path):
    f = tmp_path / "e.py"
    f.write_text("x\n")
    store.store_file_chunks("a", str(f), [chunk("f", hash_id="h1")])
    [rec] = store._load_agent_data("a", "file_contexts")
    stale = dict(rec, file_path=str(tmp_path) + "//e.py", content_hash="", chunks=[{"hash_id": "h2"}])
    store._save_agent_data("a", "file_contexts", [rec, stale])
    assert store.invalidate_stale("a") == {"invalidated": 1, "hash_ids": ["h2"],
                                           "files": [str(tmp_path) + "//e.py"]}
    assert paths(store) == []


# ---------------------------------------------------------------- cleanup by age

NOW = datetime.datetime(2024, 3, 31, 12, 0, 0)


@pytest.fixture
def clock(monkeypatch):
    class Fixed(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return NOW

    monkeypatch.setattr(datetime, "datetime", Fixed)
    return NOW


def aged(*stamps):
    recs = []
    for i, stamp in enumerate(stamps):
        rec = {"file_path": f"f{i}.py"}
        if stamp is not None:
            rec["last_accessed_at"] = stamp
        recs.append(rec)
    return recs


def test_cleanup_compares_timestamp_text(store, clock):
    # 30 days before NOW is 2024-03-01T12:00:00.
    store._save_agent_data("a", "file_contexts", aged(
        "2024-03-01T12:00:00", "2024-03-01T11:59:59.999999", None, "2024-03-01T12:00:00.000001", "2025",
        "2024-03-01 13:00:00"))
    result = store.cleanup_stale_contexts("a")
    assert result == {"status": "ok", "removed_count": 3, "remaining_count": 3, "threshold_days": 30}
    assert paths(store) == ["f0.py", "f3.py", "f4.py"]


@pytest.mark.parametrize("days, config, applied", [
    (None, None, 30), (0, None, 30), (0.9, None, 30), (2.9, None, 2), (True, None, 1), (None, 1.5, 1.5),
    (None, "absent", 30), (7, 1.5, 7),
])
def test_cleanup_threshold(drosk, root, clock, days, config, applied):
    store = drosk.CodingContextStore(root)
    if config is not None:
        cfg = dict(store._config)
        if config == "absent":
            del cfg["stale_days_threshold"]
        else:
            cfg["stale_days_threshold"] = config
        with open(store.config_path, "w") as f:
            json.dump(cfg, f)
        store = drosk.CodingContextStore(root)
    cutoff = (NOW - datetime.timedelta(days=applied)).isoformat()
    store._save_agent_data("a", "file_contexts", aged(cutoff, "2000-01-01T00:00:00"))
    result = store.cleanup_stale_contexts("a", days)
    assert result["threshold_days"] == applied and type(result["threshold_days"]) is type(applied)
    assert paths(store) == ["f0.py"]


def test_cleanup_with_nothing_to_drop_writes_nothing(store, clock):
    store.store_file_chunks("a", "x.py", [chunk("f")])
    before = inode(contexts_file(store))
    assert store.cleanup_stale_contexts("a", 10)["removed_count"] == 0
    assert inode(contexts_file(store)) == before


def test_cleanup_leaves_the_index(store):
    store.store_file_chunks("a", "x.py", [chunk("f")])
    store._save_agent_data("a", "file_contexts", aged(None))
    assert store.cleanup_stale_contexts("a")["removed_count"] == 1
    assert store._global_index == {"f": ["x.py"]}


@pytest.mark.parametrize("stamp", [5, None, ["2099"]])
def test_cleanup_of_a_timestamp_that_is_not_text_fails(store, stamp):
    store._save_agent_data("a", "file_contexts", [{"last_accessed_at": stamp}])
    before = read(contexts_file(store))
    with pytest.raises(TypeError):
        store.cleanup_stale_contexts("a")
    assert read(contexts_file(store)) == before


def test_cleanup_failures_of_the_threshold(drosk, store):
    with pytest.raises(TypeError, match="Argument 'days_threshold'"):
        store.cleanup_stale_contexts(5, "7")                    # checked before agent_id
    with pytest.raises(OverflowError):
        store.cleanup_stale_contexts("a", 10 ** 9)
    store._config = {"stale_days_threshold": "thirty"}
    with pytest.raises(TypeError):
        store.cleanup_stale_contexts("a")


# ---------------------------------------------------------------- agents

def test_list_agents(store, tmp_path):
    assert store.list_agents() == []
    store.get_usage_report("team/alpha.1")
    store._ensure_agent("b")
    with open(os.path.join(store.agents_path, "stray.json"), "w") as f:
        f.write("{}")
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "elsewhere", os.path.join(store.agents_path, "linked"))
    os.symlink(tmp_path / "nothing", os.path.join(store.agents_path, "dangling"))
    assert sorted(store.list_agents()) == ["b", "linked", "team_alpha_1"]


def test_list_agents_without_the_agents_folder(store):
    os.rmdir(store.agents_path)
    assert store.list_agents() == []


def test_delete_agent_data(store):
    store.store_file_chunks("team/alpha.1", "x.py", [chunk("f")])
    folder = store._get_agent_path("team/alpha.1")
    os.makedirs(os.path.join(folder, "deep", "er"))
    for rel in ("vectors.json", "deep/er/x", "deep/y"):
        with open(os.path.join(folder, rel), "w") as f:
            f.write("1")
    store._ensure_agent("other")
    # A second id with the same safe id names the same folder.
    assert store.delete_agent_data("team_alpha_1") is True
    assert not os.path.exists(folder)
    assert store.delete_agent_data("team/alpha.1") is False
    assert store.list_agents() == ["other"]
    assert store._global_index == {"f": ["x.py"]}
    assert store.list_code_mems("team/alpha.1")["total"] == 0


def test_deleting_an_unknown_agent_creates_nothing(store):
    assert store.delete_agent_data("ghost") is False
    assert os.listdir(store.agents_path) == []


def test_delete_refuses_the_empty_id_and_keeps_the_agents_folder(store):
    store._ensure_agent("b")
    with pytest.raises(ValueError, match="agent_id"):
        store.delete_agent_data("")
    assert os.listdir(store.agents_path) == ["b"]


def test_delete_does_not_follow_a_linked_agent_folder(store, tmp_path):
    target = tmp_path / "precious"
    target.mkdir()
    (target / "keep.txt").write_text("x")
    os.symlink(target, os.path.join(store.agents_path, "linked"))
    with pytest.raises(OSError):
        store.delete_agent_data("linked")
    assert (target / "keep.txt").exists()


def test_delete_does_not_follow_links_inside_the_folder(store, tmp_path):
    target = tmp_path / "precious"
    target.mkdir()
    (target / "keep.txt").write_text("x")
    store._ensure_agent("a")
    os.symlink(target, os.path.join(store._get_agent_path("a"), "link"))
    assert store.delete_agent_data("a") is True
    assert (target / "keep.txt").exists()


@pytest.mark.parametrize("call, name", [
    (lambda s: s.invalidate_with_vectors("a", None), "file_path"),
    (lambda s: s.invalidate_stale(["a"]), "agent_id"),
    (lambda s: s.cleanup_stale_contexts(None), "agent_id"),
    (lambda s: s.delete_agent_data(1), "agent_id"),
])
def test_argument_types(store, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(store)
    assert os.listdir(store.agents_path) == []
