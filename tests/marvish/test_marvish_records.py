"""Records of the memory history: dictionary forms, content hashes, from_dict."""
import collections
import datetime
import hashlib
import json
import random
import re

import pytest


def host_sha(rec):
    return hashlib.sha256(json.dumps(rec.to_dict(), sort_keys=True).encode()).hexdigest()


def test_blob_defaults_and_dictionary_form(M):
    b = M.MemoryBlob("hi")
    d = b.to_dict()
    assert list(d) == ["type", "content", "memory_type", "importance", "tags", "keywords", "persons",
                       "metadata", "created_at"]
    assert d["type"] == "blob" and d["memory_type"] == "episodic" and d["importance"] == 0.5
    assert d["tags"] == d["keywords"] == d["persons"] == [] and d["metadata"] == {}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", b.created_at)
    assert abs(datetime.datetime.fromisoformat(b.created_at) - datetime.datetime.now()) < datetime.timedelta(minutes=1)
    # defaults are fresh per record; given objects are kept, not copied
    other = M.MemoryBlob("x")
    assert b.tags is not other.tags and b.metadata is not other.metadata
    tags = ["t"]
    assert M.MemoryBlob("x", tags=tags).tags is tags
    assert M.ObjectType.BLOB == "blob" and M.ObjectType("commit") is M.ObjectType.COMMIT


def test_record_forms_and_equality(M):
    e = M.TreeEntry("m", "s", "p", "n")
    assert e.to_dict() == {"mode": "m", "sha": "s", "path": "p", "name": "n"} and list(e.to_dict())[0] == "mode"
    c = M.MemoryCommit("t" * 64, "msg", "me", "ag", ["p"], "2024-01-01T00:00:00", {"added": 1})
    assert list(c.to_dict()) == ["type", "tree", "parents", "author", "agent_id", "message", "timestamp", "stats"]
    assert c.to_dict()["tree"] == "t" * 64
    assert M.TreeEntry("m", "s", "p", "n") == e
    t = M.CognitiveTree([e])
    assert t.to_dict() == {"type": "tree", "entries": [e.to_dict()]}


def test_empty_tree_hash_text(M):
    assert M.CognitiveTree().sha == hashlib.sha256(b'{"entries": [], "type": "tree"}').hexdigest()


# A corpus of awkward JSON values: floats at the repr exponent boundaries,
# big integers, truth values, non-finite numbers, escapes and non-BMP text.
FLOATS = [0.0, -0.0, 1e16, 9999999999999998.0, 1e15, 123456789012345.6, 1e-4, 9.999999999999e-5, 1e-5,
          0.1, 1 / 3, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e22, 1e21, -1.5e-7,
          float("nan"), float("inf"), float("-inf")]
TEXTS = ["", "plain", 'q"uote', "back\\slash", "/solidus", "\b\f\n\r\t", "\x00\x01\x1f\x7f", "é", "\u2028\u2029",
         "\uffff", "\U0001F600", "\U00010000x\U0010FFFF", "中文", "\ud7ff"]


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 3 else 5)
    if kind == 0:
        return rng.choice(FLOATS) if rng.random() < 0.6 else rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-30, 30)
    if kind == 1:
        return rng.choice([0, -1, 2 ** 63, -(2 ** 64) - 1, 10 ** 40, rng.randint(-10 ** 6, 10 ** 6)])
    if kind == 2:
        return rng.choice([True, False, None])
    if kind in (3, 4):
        return "".join(rng.choice(TEXTS) for _ in range(rng.randint(0, 3)))
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(TEXTS) + str(i): random_value(rng, depth + 1) for i in range(rng.randint(0, 4))}


def test_hash_equals_host_json_on_generated_corpus(M):
    rng = random.Random(7)
    for i in range(300):
        meta = {rng.choice(TEXTS) + str(j): random_value(rng) for j in range(rng.randint(0, 5))}
        blob = M.MemoryBlob(rng.choice(TEXTS) * 3, rng.choice(TEXTS), rng.choice(FLOATS + [1, 2 ** 70, True]),
                            [rng.choice(TEXTS)], [], [rng.choice(TEXTS)], meta, "2025-01-01T00:00:00")
        assert blob.sha == host_sha(blob), blob
        tree = M.CognitiveTree([M.TreeEntry(rng.choice(TEXTS), blob.sha, "p" + str(k), rng.choice(TEXTS))
                                for k in range(rng.randint(0, 3))])
        assert tree.sha == host_sha(tree)
        commit = M.MemoryCommit(tree.sha, rng.choice(TEXTS), "a", "b", [blob.sha], rng.choice(TEXTS),
                                {"added": rng.randint(0, 2 ** 40)})
        assert commit.sha == host_sha(commit)


@pytest.mark.parametrize("a, b, same", [
    (dict(importance=1), dict(importance=1.0), False),
    (dict(created_at="2024-01-01T00:00:00.000001"), dict(created_at="2024-01-01T00:00:00.000002"), False),
    (dict(created_at="2024-01-01T00:00:00"), dict(created_at="2024-01-01T00:00:00"), True),
])
def test_hash_depends_on_every_field(M, a, b, same):
    x = M.MemoryBlob("c", **{"created_at": "t", **a})
    y = M.MemoryBlob("c", **{"created_at": "t", **b})
    assert (x.sha == y.sha) is same


def test_tree_hash_follows_entry_order_and_changes(M):
    e1, e2 = M.TreeEntry("m", "1", "p1", "n"), M.TreeEntry("m", "2", "p2", "n")
    t = M.CognitiveTree([e1, e2])
    before = t.sha
    assert M.CognitiveTree([e2, e1]).sha != before
    t.add_entry(e1)  # duplicates are kept
    assert t.entries == [e1, e2, e1] and t.sha != before


def test_get_entry(M):
    assert M.CognitiveTree().get_entry("p") is None
    first, second = M.TreeEntry("m", "1", "p", "a"), M.TreeEntry("m", "2", "p", "b")
    t = M.CognitiveTree([M.TreeEntry("m", "0", "q", "z"), first, second])
    assert t.get_entry("p") is first
    assert t.get_entry(path="q").sha == "0"


@pytest.mark.parametrize("cls", ["MemoryBlob", "CognitiveTree", "MemoryCommit"])
def test_from_dict_round_trip_keeps_hash(M, cls):
    recs = {
        "MemoryBlob": M.MemoryBlob("ü", "x", 0.7, ["t"], ["k"], ["p"], {"a": [1, {"b": None}]}),
        "CognitiveTree": M.CognitiveTree([M.TreeEntry("m", "s", "p", "n")]),
        "MemoryCommit": M.MemoryCommit("t", "m", "a", "g", ["p"], stats={"added": 1}),
    }
    rec = recs[cls]
    back = getattr(M, cls).from_dict(rec.to_dict())
    assert type(back) is type(rec) and back == rec and back.sha == rec.sha


def test_from_dict_defaults_and_ignored_keys(M):
    c = M.MemoryCommit.from_dict({"tree": "t", "message": "m", "extra": 1, "type": "blob"})
    assert (c.author, c.agent_id, c.parents, c.stats) == ("system", "system", [], {})
    b = M.MemoryBlob.from_dict({"content": "x", "tags": None})
    assert b.tags is None and b.importance == 0.5 and b.memory_type == "episodic"
    assert M.CognitiveTree.from_dict({}).entries == []
    # an element that is not a map is turned into one as dict() would
    t = M.CognitiveTree.from_dict({"entries": [[("mode", "m"), ("sha", "s"), ("path", "p"), ("name", "n")]]})
    assert t.entries == [M.TreeEntry("m", "s", "p", "n")]


@pytest.mark.parametrize("cls, data, exc, text", [
    ("MemoryBlob", {}, KeyError, "'content'"),
    ("MemoryCommit", {"tree_sha": "t", "message": "m"}, KeyError, "'tree'"),
    ("MemoryCommit", {"tree": "t"}, KeyError, "'message'"),
    ("CognitiveTree", {"entries": [None]}, TypeError, "argument after ** must be a mapping, not NoneType"),
    ("CognitiveTree", {"entries": [{"mode": 1, "sha": 1, "path": 1, "name": 1, "x": 1}]}, TypeError, "x"),
    ("CognitiveTree", {"entries": [{"mode": 1, "sha": 1, "path": 1}]}, TypeError, "name"),
    ("MemoryBlob", collections.OrderedDict(content="x"), TypeError,
     "Argument 'data' has incorrect type (expected dict, got OrderedDict)"),
])
def test_from_dict_failures(M, cls, data, exc, text):
    with pytest.raises(exc) as ei:
        getattr(M, cls).from_dict(data)
    assert text in str(ei.value)


@pytest.mark.parametrize("call, message", [
    (lambda M: M.CognitiveTree().get_entry(), "get_entry() takes exactly 2 positional arguments (1 given)"),
    (lambda M: M.CognitiveTree().get_entry("a", "b"), "get_entry() takes exactly 2 positional arguments (3 given)"),
    (lambda M: M.CognitiveTree().to_dict(1), "to_dict() takes exactly 1 positional argument (2 given)"),
    (lambda M: M.MemoryBlob.from_dict(), "from_dict() takes exactly 2 positional arguments (1 given)"),
    (lambda M: M.CognitiveTree().add_entry(entry=1, other=2), "add_entry() got an unexpected keyword argument 'other'"),
    (lambda M: M.CognitiveTree().get_entry(1), "Argument 'path' has incorrect type (expected str, got int)"),
])
def test_wrong_calls(M, call, message):
    with pytest.raises(TypeError) as ei:
        call(M)
    assert str(ei.value) == message


def test_unserialisable_and_foreign_entries(M):
    with pytest.raises(TypeError, match="not JSON serializable"):
        M.MemoryBlob("x", metadata={"o": object()}).sha
    with pytest.raises(TypeError):
        M.MemoryBlob("x", metadata={1: "a", "b": 2}).sha  # keys that cannot be sorted together
    t = M.CognitiveTree()
    t.add_entry("not an entry")
    with pytest.raises(AttributeError):
        t.sha
