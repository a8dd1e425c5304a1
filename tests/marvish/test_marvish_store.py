"""The object store: object files, references, name checks and confinement."""
import json
import os
import zlib

import pytest

from marvish_util import inflate, object_file


def test_new_store_layout(M, tmp_path):
    root = tmp_path / "s"
    s = M.Marvish(str(root))
    assert s.root_path == str(root) and s.heads_path == str(root / "refs" / "heads")
    for d in ("objects", "refs/heads", "refs/tags", "refs/agents"):
        assert (root / d).is_dir()
    assert (root / "HEAD").read_bytes() == b"ref: refs/heads/main\n"
    assert s.get_head() is None
    assert s.list_branches() == s.list_tags() == s.list_agent_refs() == {}
    (root / "HEAD").write_text("changed\n")
    M.Marvish(str(root))
    assert (root / "HEAD").read_text() == "changed\n"


def test_relative_root_is_made_absolute(M, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = M.Marvish("a/../b/./c")
    assert s.root_path == str(tmp_path / "b" / "c")
    assert M.Marvish().root_path == str(tmp_path / ".kelmora")


def test_object_file_is_host_zlib_of_sorted_json(M, store):
    blob = M.MemoryBlob("é", metadata={"b": 1, "a": "é"}, created_at="2024-05-05T10:00:00")
    name = store.store_blob(blob)
    text = json.dumps(blob.to_dict(), sort_keys=True).encode()
    assert b'"a": "\\u00e9", "b": 1' in text
    with open(object_file(store.root_path, name), "rb") as f:
        assert f.read() == zlib.compress(text)
    assert name == blob.sha and inflate(store.root_path, name) == text


def test_store_is_idempotent_and_write_object_replaces(M, store):
    blob = M.MemoryBlob("x", created_at="t")
    path = object_file(store.root_path, blob.sha)
    assert store.store_blob(blob) == store.store_blob(blob) == blob.sha
    assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)]
    assert store.write_object({"type": "blob", "content": "other"}, blob.sha) == blob.sha
    assert store.read_object(blob.sha) == {"type": "blob", "content": "other"}
    assert store.get_blob(blob.sha).content == "other"


def test_typed_reads(M, store):
    blob = M.MemoryBlob("x")
    name = store.store_blob(blob)
    assert store.get_blob(name) == blob
    assert store.get_tree(name) is None and store.get_commit(name) is None
    assert store.read_object("ab" * 32) is None and store.object_exists(name)
    store.write_object({}, "c" * 64)
    assert store.read_object("c" * 64) == {} and store.get_blob("c" * 64) is None
    store.write_object({"content": "no type"}, "d" * 64)
    assert store.get_blob("d" * 64) is None


@pytest.mark.parametrize("payload, exc", [
    (zlib.compress(b"null"), None),
    (zlib.compress(b"[]"), TypeError),
    (zlib.compress(b"{bad"), ValueError),
    (zlib.compress(b'{"a": "\xff"}'), UnicodeDecodeError),
    (b"not zlib", zlib.error),
    (zlib.compress(b'{"a": 1}')[:-3], zlib.error),
])
def test_damaged_objects_raise_on_read(M, store, payload, exc):
    name = "e" * 64
    os.makedirs(os.path.dirname(object_file(store.root_path, name)), exist_ok=True)
    with open(object_file(store.root_path, name), "wb") as f:
        f.write(payload)
    if exc is None:
        assert store.read_object(name) is None
    else:
        with pytest.raises(exc):
            store.read_object(name)


@pytest.mark.parametrize("damage", [b"garbage", zlib.compress(b'{"type": "blob", "content": "forged"}'), b""])
def test_damaged_object_is_rewritten_by_next_store(M, store, damage):
    blob = M.MemoryBlob("keep me")
    name = store.store_blob(blob)
    with open(object_file(store.root_path, name), "wb") as f:
        f.write(damage)
    assert store.store_blob(blob) == name
    assert store.get_blob(name) == blob


def test_inflate_is_capped(M, store):
    name = "f" * 64
    co = zlib.compressobj()
    zeros = bytes(1 << 20)
    packed = b"".join(co.compress(zeros) for _ in range(257)) + co.flush()
    os.makedirs(os.path.dirname(object_file(store.root_path, name)))
    with open(object_file(store.root_path, name), "wb") as f:
        f.write(packed)
    with pytest.raises(zlib.error, match="268435456"):
        store.read_object(name)


@pytest.mark.parametrize("name", ["", "a", "ab", "..x", "ab/cd", "../../etc", "abc def", "é12", "abc\x00", "ab-cd"])
def test_bad_object_names_read_absent_and_are_refused(M, store, name):
    before = sorted(os.walk(store.root_path))
    assert store.read_object(name) is None
    assert store.object_exists(name) is False
    assert store.get_commit(name) is None
    with pytest.raises(ValueError):
        store.write_object({"a": 1}, name)
    assert sorted(os.walk(store.root_path)) == before


def test_short_name_whose_folder_exists_reads_absent(M, store):
    store.write_object({"a": 1}, "ab" + "0" * 62)
    assert store.read_object("ab") is None and store.object_exists("ab") is False
    assert store.read_object("ab000000") is None  # a shortened name finds nothing


def test_object_path(M, store):
    assert store._object_path("abcdef") == os.path.join(store.objects_path, "ab", "cdef")
    assert store._object_path("ab") == os.path.join(store.objects_path, "ab", "")


def test_references(M, store, tmp_path):
    root = store.root_path
    x = "1" * 64
    store.set_branch("main", x)
    with open(os.path.join(root, "refs", "heads", "main"), "rb") as f:
        assert f.read() == x.encode()
    assert store.get_head() == x and M.Marvish(root).get_head() == x
    with open(os.path.join(root, "refs", "tags", "spaced"), "w") as f:
        f.write(f"  {x}\r\n  ")
    assert store.get_tag("spaced") == x
    store.set_head(x, False)
    assert store.get_head() == x
    store.set_head("refs/tags/release")
    assert store.get_head() is None
    store.create_tag("release", "2" * 64)
    assert store.get_head() == "2" * 64
    store.set_head("refs/../../outside")  # a symbolic target that fails the check resolves to nothing
    assert store.get_head() is None
    with open(os.path.join(root, "refs", "heads", "other"), "w") as f:
        f.write("ref: refs/heads/main")
    assert store.get_branch("other") == "ref: refs/heads/main"
    open(os.path.join(root, "refs", "heads", "empty"), "w").close()
    assert store.get_branch("empty") == ""
    assert store.list_branches() == {"main": x, "other": "ref: refs/heads/main"}
    store.set_agent_head("a1", x)
    assert store.list_agent_refs() == {"a1": x} and store._resolve_ref("refs/agents/a1") == x


def test_missing_head_fails(M, store):
    os.remove(os.path.join(store.root_path, "HEAD"))
    with pytest.raises(FileNotFoundError):
        store.get_head()


@pytest.mark.parametrize("target, symbolic", [("abc\n", False), ("ab", False), ("../x", False), ("refs/heads/a\x00", True),
                                              ("refs/heads/a\nb", True)])
def test_set_head_refuses(M, store, target, symbolic):
    with pytest.raises(ValueError):
        store.set_head(target, symbolic)
    with open(os.path.join(store.root_path, "HEAD")) as f:
        assert f.read() == "ref: refs/heads/main\n"


@pytest.mark.parametrize("get, set_, name", [
    ("get_agent_head", "set_agent_head", "../x"),
    ("get_agent_head", "set_agent_head", "../../../escape"),
    ("get_tag", "create_tag", "a/../../b"),
    ("get_branch", "set_branch", "x\x00y"),
    ("get_branch", "set_branch", "x\ny"),
    ("get_branch", "set_branch", ".."),
    ("get_branch", "set_branch", "\ud800"),  # no file name can carry it
])
def test_reference_names_cannot_escape(M, store, tmp_path, get, set_, name):
    before = sorted(os.walk(tmp_path))
    assert getattr(store, get)(name) is None
    with pytest.raises(ValueError):
        getattr(store, set_)(name, "a" * 64)
    assert sorted(os.walk(tmp_path)) == before


@pytest.mark.parametrize("ref_path", ["/etc/passwd", "HEAD", "objects/ab", "refs", "refs/", "./refs", "refs/../HEAD",
                                      "refs/heads/../../HEAD", ""])
def test_raw_reference_paths_are_confined(M, store, tmp_path, ref_path):
    before = sorted(os.walk(tmp_path))
    assert store._resolve_ref(ref_path) is None
    with pytest.raises(ValueError):
        store.update_ref(ref_path, "a" * 64)
    assert sorted(os.walk(tmp_path)) == before


def test_names_with_slash_and_listing_skips(M, store):
    x = "3" * 64
    store.set_agent_head("team/a", x)
    store.set_agent_head("solo", x)
    assert store.get_agent_head("team/a") == x
    # leftovers of an interrupted write are not references
    open(os.path.join(store.agents_path, ".solo.tmp-123.0123456789abcdef"), "w").write(x)
    assert store.list_agent_refs() == {"solo": x}
    with pytest.raises(IsADirectoryError):
        store.get_agent_head("team")


def test_empty_reference_name_is_a_folder(M, store):
    with pytest.raises(IsADirectoryError):
        store.set_branch("", "a" * 64)


@pytest.mark.parametrize("call, message", [
    (lambda s: s.read_object(1), "Argument 'sha' has incorrect type (expected str, got int)"),
    (lambda s: s.write_object([], "abc"), "Argument 'obj_data' has incorrect type (expected dict, got list)"),
    (lambda s: s.set_branch("a", None), "Argument 'sha' has incorrect type (expected str, got NoneType)"),
    (lambda s: s.get_agent_head(b"a"), "Argument 'agent_id' has incorrect type (expected str, got bytes)"),
    (lambda s: s.get_head(1), "get_head() takes exactly 1 positional argument (2 given)"),
    (lambda s: s.set_head(), "set_head() takes at least 2 positional arguments (1 given)"),
    (lambda s: s.set_head("a", True, 1), "set_head() takes at most 3 positional arguments (4 given)"),
    (lambda s: s.update_ref("refs/x", "a", ref_path="y"), "update_ref() got multiple values for keyword argument 'ref_path'"),
])
def test_argument_errors(M, store, call, message):
    with pytest.raises(TypeError) as ei:
        call(store)
    assert str(ei.value) == message
    with pytest.raises(TypeError, match="root_path"):
        M.Marvish(root_path=1)


def test_foreign_record_is_stored_under_its_own_name(M, store):
    class Rec:
        sha = "a" * 64

        def to_dict(self):
            return {"type": "tree", "entries": []}
    assert store.store_tree(Rec()) == "a" * 64
    assert store.get_tree("a" * 64) == M.CognitiveTree()
