"""Load-time content: enumerations, permission table, node record, node builder,
permission query, and loading without the memory store module."""

import dataclasses
import os
import subprocess
import sys
import textwrap

import pytest

from lomber_util import is_now_stamp

FOLDERS = [
    ("EPISODIC", "context/episodic"), ("SEMANTIC", "context/semantic"), ("PROCEDURAL", "context/procedural"),
    ("WORKING", "context/working"), ("KNOWLEDGE", "documents/knowledge"), ("REFERENCES", "documents/references"),
    ("SNAPSHOTS", "checkpoints/snapshots"), ("SESSIONS", "checkpoints/sessions"), ("ACTIVITY", "logs/activity"),
    ("ERRORS", "logs/errors"),
]

# user_read, user_write, user_delete, agent_read, agent_write, agent_delete
TABLE = {
    "EPISODIC": (1, 0, 0, 1, 1, 0), "SEMANTIC": (1, 1, 0, 1, 1, 0), "PROCEDURAL": (1, 1, 0, 1, 1, 0),
    "WORKING": (1, 0, 0, 1, 1, 0), "KNOWLEDGE": (1, 1, 1, 1, 0, 0), "REFERENCES": (1, 1, 1, 1, 0, 0),
    "SNAPSHOTS": (1, 0, 0, 1, 1, 0), "SESSIONS": (1, 0, 0, 1, 1, 0), "ACTIVITY": (1, 0, 0, 1, 1, 0),
    "ERRORS": (1, 0, 0, 1, 1, 0),
}
FIELDS = ["user_read", "user_write", "user_delete", "agent_read", "agent_write", "agent_delete"]


def test_enumerations_are_plain_members_in_order(lb):
    assert [(m.name, m.value) for m in lb.FolderType] == FOLDERS
    assert [(m.name, m.value) for m in lb.AccessLevel] == [
        ("READ", "read"), ("WRITE", "write"), ("APPEND", "append"), ("DELETE", "delete"), ("FULL", "full"),
        ("NONE", "none")]
    # A member equals only itself, never its text.
    assert lb.FolderType.SEMANTIC != "context/semantic"
    assert lb.AccessLevel.READ != "read"
    assert not isinstance(lb.FolderType.SEMANTIC, str)


def test_permission_record_and_table(lb):
    assert [(f.name, f.default) for f in dataclasses.fields(lb.FolderPermissions)] == list(
        zip(FIELDS, [True, False, False, True, True, False]))
    assert list(lb.FOLDER_PERMISSIONS) == list(lb.FolderType)
    for member, row in TABLE.items():
        perms = lb.FOLDER_PERMISSIONS[lb.FolderType[member]]
        assert type(perms) is lb.FolderPermissions
        assert [getattr(perms, f) for f in FIELDS] == [bool(x) for x in row], member


def test_file_node_record(lb):
    assert [(f.name, f.type) for f in dataclasses.fields(lb.FileNode)] == [
        ("name", str), ("path", str), ("type", str), ("size", int), ("last_modified", str),
        ("content_type", str), ("id", str | None)]
    node = lb.FileNode("n", "//a/b/", "file")
    assert is_now_stamp(node.last_modified)
    d = node.to_dict()
    assert list(d) == ["name", "path", "type", "size", "last_modified", "content_type", "id"]
    assert d == {"name": "n", "path": "a/b", "type": "file", "size": 0, "last_modified": node.last_modified,
                 "content_type": "file", "id": None}
    assert node.path == "//a/b/"  # the record keeps its path; only the map loses the slashes
    assert lb.FileNode("n", "p", "file", size=3.5).to_dict()["size"] == 3.5  # other fields unchanged


def test_create_node(lb):
    v = lb.LocalLomber(None)
    node = v._create_node("x", "yes", "//a/b//", 10.9, "2024-01-01T00:00:00", "json", "id1")
    assert node == {"name": "x", "path": "a/b", "type": "directory", "size": 10,
                    "last_modified": "2024-01-01T00:00:00", "content_type": "json", "id": "id1"}
    assert list(node) == ["name", "path", "type", "size", "last_modified", "content_type", "id"]
    plain = v._create_node("x", 0, "p", size=True, date="")
    assert (plain["type"], plain["size"], plain["content_type"], plain["id"]) == ("file", 1, "file", None)
    assert is_now_stamp(plain["last_modified"])


@pytest.mark.parametrize("kwargs,name,got", [
    ({"name": None}, "name", "NoneType"),
    ({"path": b"p"}, "path", "bytes"),
    ({"size": "3"}, "size", "str"),
    ({"size": None}, "size", "NoneType"),
    ({"date": 5}, "date", "int"),
    ({"content_type": None}, "content_type", "NoneType"),
    ({"id": 5}, "id", "int"),
])
def test_create_node_argument_tests(lb, kwargs, name, got):
    args = dict(name="n", is_dir=False, path="p") | kwargs
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected \w+, got {got}\)$"):
        lb.LocalLomber(None)._create_node(**args)


def test_check_permission_answers_the_table(lb):
    v = lb.LocalLomber(None)
    for member, row in TABLE.items():
        folder = lb.FolderType[member]
        got = [v.check_permission(folder, actor, action) for actor in ("user", "agent")
               for action in ("read", "write", "delete")]
        assert got == [bool(x) for x in row], member
    assert v.check_permission(lb.FolderType.KNOWLEDGE, "agent", "write") is False
    assert v.check_permission(lb.FolderType.SEMANTIC, "user", "write") is True


@pytest.mark.parametrize("folder,actor,action", [
    ("context/semantic", "user", "write"),   # the text of a member is no member
    ("SEMANTIC", "User", "write"),
    ("SEMANTIC", "user", "Write"),
    ("SEMANTIC", "user", "append"),
    ("SEMANTIC", "system", "read"),
    (None, "user", "read"),
])
def test_check_permission_refuses_anything_else(lb, folder, actor, action):
    folder = lb.FolderType[folder] if folder in lb.FolderType.__members__ else folder
    assert lb.LocalLomber(None).check_permission(folder, actor, action) is False


def test_check_permission_argument_tests(lb):
    v = lb.LocalLomber(None)
    with pytest.raises(TypeError, match=r"^Argument 'actor' has incorrect type \(expected str, got NoneType\)$"):
        v.check_permission(lb.FolderType.SEMANTIC, None, "read")
    with pytest.raises(TypeError, match=r"^Argument 'action' has incorrect type \(expected str, got int\)$"):
        v.check_permission(lb.FolderType.SEMANTIC, "user", 1)
    with pytest.raises(TypeError, match="unhashable"):
        v.check_permission([], "user", "read")  # as the host's map lookup


def test_store_attribute_is_the_object_given(lb):
    store = object()
    v = lb.LocalLomber(store)
    assert v.store is store
    assert lb.LocalLomber(store=None).store is None
    with pytest.raises(TypeError):
        lb.LocalLomber()


def test_loads_without_the_memory_store_and_under_a_second_name(lb):
    pkg_dir = os.path.dirname(os.path.dirname(lb.__file__))
    script = textwrap.dedent(f"""
        import importlib, sys, types
        from importlib.abc import MetaPathFinder
        class NoStore(MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.rpartition(".")[2] == "wendrel":
                    raise ImportError("memory store hidden")
        sys.meta_path.insert(0, NoStore())
        # The real package initialisers: the store is imported only when asked for.
        sys.path.insert(0, {pkg_dir!r})
        a = importlib.import_module("brivane_mcp.kelmora.lomber")
        b = importlib.import_module("kelmora.lomber")
        assert not any(n.endswith("wendrel") for n in sys.modules)
        assert a is not b and b.FolderType is a.FolderType and b.LocalLomber is a.LocalLomber
        assert b.FOLDER_PERMISSIONS is a.FOLDER_PERMISSIONS
        assert b.LocalLomber(None).check_permission(b.FolderType.SEMANTIC, "user", "write") is True
        for package in ("brivane_mcp.kelmora", "kelmora"):
            try:
                importlib.import_module(package).LocalWendrel
            except ImportError as e:
                assert str(e) == "memory store hidden"
            else:
                raise AssertionError("the store was found")
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert "already registered" not in out.stderr
