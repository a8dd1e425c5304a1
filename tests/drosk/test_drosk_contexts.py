"""File contexts: store, retrieve with the freshness check, list and delete."""

import datetime
import hashlib
import json
import os
import uuid

import pytest

from drosk_util import chunk, contexts_file, host_json, read

KEYS = ["file_path", "file_name", "compact_skeleton", "chunks", "language", "agent_id", "session_id",
        "last_accessed_at", "token_estimate", "file_modified_at", "content_hash", "id", "created_at",
        "access_count"]


def text_hash(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return hashlib.sha256(f.read().encode()).hexdigest()


def test_store_writes_the_record(store, src):
    path = src("m\u00e9.py")
    chunks = [chunk("f", keywords=["f", "k\u00e9"], tokens=3), chunk("g", tokens=4.5)]
    receipt = store.store_file_chunks("agent/1", path, chunks, language="python", session_id="s1")
    assert receipt == {"file_path": path, "message": "File chunks stored. Count: 2"}
    [rec] = store._load_agent_data("agent/1", "file_contexts")
    assert list(rec) == KEYS
    assert rec["file_name"] == "m\u00e9.py" and rec["agent_id"] == "agent/1"
    assert (rec["language"], rec["session_id"], rec["token_estimate"]) == ("python", "s1", 7.5)
    assert rec["chunks"] == chunks and rec["access_count"] == 1
    assert rec["content_hash"] == text_hash(path)
    assert rec["last_accessed_at"] == rec["file_modified_at"] == rec["created_at"]
    datetime.datetime.fromisoformat(rec["created_at"])
    assert uuid.UUID(rec["id"]).version == 4 and str(uuid.UUID(rec["id"])) == rec["id"]
    skeleton = json.loads(rec["compact_skeleton"])
    assert rec["compact_skeleton"] == json.dumps(skeleton)
    assert list(skeleton["index"]) == ["f", "k\u00e9", "g"]
    assert store._global_index == {"f": [path], "k\u00e9": [path], "g": [path]}
    assert read(contexts_file(store, "agent/1")) == host_json([rec])


def test_paths_that_normalise_alike_share_a_record(store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store.store_file_chunks("a", "other.py", [])
    store.store_file_chunks("a", "src/./a.py", [chunk("f")])
    first = store._load_agent_data("a", "file_contexts")[1]
    store.store_file_chunks("a", "src/a.py", [chunk("g")])
    recs = store._load_agent_data("a", "file_contexts")
    assert [r["file_path"] for r in recs] == ["other.py", "src/a.py"]
    rec = recs[1]
    assert (rec["id"], rec["created_at"], rec["access_count"]) == (first["id"], first["created_at"], 2)
    assert rec["file_name"] == "a.py" and list(rec) == KEYS
    assert store._global_index == {"g": ["src/a.py"]}


def test_store_edge_values(store, tmp_path):
    d = str(tmp_path / "dir") + "/"
    r = store.store_file_chunks("a", d, [{"content": "x"}, {"token_count": 2}])
    assert r["file_path"] == d[:-1]
    rec = store._load_agent_data("a", "file_contexts")[0]
    assert (rec["file_name"], rec["token_estimate"], rec["content_hash"]) == ("", 2, "")
    store.store_file_chunks("a", "x.py", [chunk("f")])
    assert store.store_file_chunks("a", "x.py", [])["message"] == "File chunks stored. Count: 0"
    assert store._global_index == {} and json.loads(read(store.global_index_path)) == {}
    with pytest.raises(TypeError):
        store.store_file_chunks("a", "x.py", [{"token_count": "3"}])


def test_builder_failure_is_stored(drosk, store, src, monkeypatch):
    path = src("a.py")
    store.store_file_chunks("a", path, [chunk("f")])

    class Failing:
        def build(self, chunks, file_path):
            return {"error": "boom \u00e9", "tree": None, "index": None}

    monkeypatch.setattr(drosk, "ContextTreeBuilder", Failing)
    store.store_file_chunks("a", path, [chunk("g")])
    rec = store._load_agent_data("a", "file_contexts")[0]
    assert rec["compact_skeleton"] == '{"error": "boom \\u00e9", "tree": null, "index": null}'
    assert store._global_index == {"f": [path]}
    assert store.retrieve_file_context("a", path)["code_flow"] == {"error": "boom \u00e9", "tree": None,
                                                                    "index": None}


@pytest.mark.parametrize("data", [
    b"a\r\nb\r\n", b"a\rb\r", b"a\nb\n", b"\xef\xbb\xbfbom\n", b"bad \xff byte", b"cut \xe2\x82",
    b"sur \xed\xa0\x80 x", b"over \xc0\xaf \xf4\x90\x80\x80", b"\xf0\x9f\x98\x80 emoji\r",
    b"x" * 65535 + b"\r\n" + b"y",                        # CR LF across the read blocks
    b"x" * 65535 + b"\xe2\x82\xac" + b"\r" * 3,           # a character across the read blocks
    b"x" * 65534 + b"\xe2\x82" + b"\n",                   # a cut character at a block end
    b"x" * 65535 + b"\r" + b"z\r",                        # a lone CR at a block end
    b"x" * 65536 + b"\n\r",                               # LF opening a block, CR closing the file
    b"abc\rdefgh\r\r\nijklmnop\x80qrstuvw\xc3\xa9\rxyz" * 3,  # rewrites inside 8-byte words
])
def test_content_hash_reads_text_like_the_host(store, src, data):
    path = src("h.txt", data)
    store.store_file_chunks("a", path, [])
    assert store._load_agent_data("a", "file_contexts")[0]["content_hash"] == text_hash(path)


def test_freshness(store, src, tmp_path):
    path = src("a.py", b"one\r\n")
    store.store_file_chunks("a", path, [])
    hit = store.retrieve_file_context("a", path)
    assert (hit["status"], hit["freshness"], hit["message"]) == ("cache_hit", "fresh",
                                                                  "Code Mem retrieved. Status: fresh")
    with open(path, "wb") as f:
        f.write(b"one\n")  # same text in text mode
    assert store.retrieve_file_context("a", path)["freshness"] == "fresh"
    with open(path, "wb") as f:
        f.write(b"two\n")
    assert store.retrieve_file_context("a", path)["freshness"] == "stale"
    os.remove(path)
    assert store.retrieve_file_context("a", path)["freshness"] == "missing"
    store.store_file_chunks("a", path, [])
    assert store._load_agent_data("a", "file_contexts")[0]["content_hash"] == ""
    assert store.retrieve_file_context("a", path)["freshness"] == "missing"
    src("a.py", b"back\n")
    assert store.retrieve_file_context("a", path)["freshness"] == "stale"
    store.store_file_chunks("a", path, [])
    assert store.retrieve_file_context("a", path)["freshness"] == "fresh"


def test_folders_and_pipes_are_unknown(store, tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    for p in (str(folder), fifo):
        store.store_file_chunks("a", p, [])
        assert store.retrieve_file_context("a", p)["freshness"] == "unknown"
    assert [r["content_hash"] for r in store._load_agent_data("a", "file_contexts")] == ["", ""]


def test_hit_counts_the_access_and_miss_writes_nothing(store, src):
    path = src("a.py")
    store.store_file_chunks("a", path, [chunk("f")])
    before = store._load_agent_data("a", "file_contexts")[0]
    data = read(contexts_file(store))
    miss = store.retrieve_file_context("a", "./nope//x.py")
    assert miss == {"status": "cache_miss", "file_path": "nope/x.py",
                    "message": "File not found in coding context cache."}
    assert read(contexts_file(store)) == data
    hit = store.retrieve_file_context("a", path)
    assert list(hit) == ["status", "freshness", "file_path", "code_flow", "storage_mode", "message"]
    assert hit["code_flow"] == json.loads(before["compact_skeleton"]) and hit["storage_mode"] is None
    after = store._load_agent_data("a", "file_contexts")[0]
    assert after["access_count"] == 2 and after["last_accessed_at"] >= before["last_accessed_at"]
    assert read(contexts_file(store)) == host_json([after])


def test_records_written_by_others(store):
    store._save_agent_data("a", "file_contexts", [
        {"file_path": "x.py", "storage_mode": "full"},
        {"file_path": "./y.py", "compact_skeleton": "not json"},
    ])
    hit = store.retrieve_file_context("a", "x.py")
    assert (hit["code_flow"], hit["storage_mode"], hit["freshness"]) == ({}, "full", "missing")
    assert store._load_agent_data("a", "file_contexts")[0]["access_count"] == 1
    with pytest.raises(json.JSONDecodeError):
        store.retrieve_file_context("a", "y.py")
    assert store._load_agent_data("a", "file_contexts")[1]["access_count"] == 1


@pytest.fixture
def three(store):
    store._save_agent_data("a", "file_contexts",
                           [{"file_path": f"f{i}.py", "language": "python"} for i in range(3)])
    return store


@pytest.mark.parametrize("limit, offset, expected", [
    (50, 0, [0, 1, 2]), (2, 2, [2]), (50, 5, []), (0, 0, []), (50, -1, [2]), (-1, 0, [0, 1]),
    (1, -1, []), (2.9, 0, [0, 1]), (True, 1, [1]), (10 ** 30, -(10 ** 30), []),
])
def test_list_pages(three, limit, offset, expected):
    out = three.list_code_mems("a", limit=limit, offset=offset)
    assert out == {"total": 3, "items": [{"file_path": f"f{i}.py", "language": "python"} for i in expected]}


def test_list_of_records_without_keys(store):
    store._save_agent_data("a", "file_contexts", [{}])
    assert store.list_code_mems("a") == {"total": 1, "items": [{"file_path": None, "language": None}]}


def test_delete(store, src):
    a, b = src("a.py"), src("b.py")
    store.store_file_chunks("a", a, [chunk("f")])
    store.store_file_chunks("a", b, [chunk("f"), chunk("g")])
    data, index = read(contexts_file(store)), read(store.global_index_path)
    assert store.delete_code_mem("a", a + ".nope") is False
    assert (read(contexts_file(store)), read(store.global_index_path)) == (data, index)
    assert store.delete_code_mem("a", a) is True
    assert [r["file_path"] for r in store._load_agent_data("a", "file_contexts")] == [b]
    assert store._global_index == {"f": [b], "g": [b]}
    store._save_agent_data("a", "file_contexts", [{"file_path": "x.py"}, {"file_path": "./x.py"}, {"file_path": "y"}])
    assert store.delete_code_mem("a", "x.py") is True
    assert store._load_agent_data("a", "file_contexts") == [{"file_path": "y"}]


def test_damaged_list_leaves_no_symbols(store, src):
    store._load_agent_data("a", "file_contexts")
    with open(contexts_file(store), "w") as f:
        f.write("[{")
    with pytest.raises(json.JSONDecodeError):
        store.store_file_chunks("a", src("a.py"), [chunk("f")])
    assert store._global_index == {} and not os.path.exists(store.global_index_path)
    assert read(contexts_file(store)) == b"[{"


def test_a_second_instance_sees_the_records(drosk, store, src):
    other = drosk.CodingContextStore(store.root_path)
    store.store_file_chunks("a", src("a.py"), [])
    other.store_file_chunks("a", src("b.py"), [])
    store.store_file_chunks("a", src("c.py"), [])
    assert [os.path.basename(r["file_path"]) for r in other._load_agent_data("a", "file_contexts")] == \
        ["a.py", "b.py", "c.py"]
    assert other.retrieve_file_context("a", src("c.py"))["status"] == "cache_hit"
    # An edit from outside, in place, is seen by the next store.
    recs = store._load_agent_data("a", "file_contexts")
    recs[0]["access_count"] = 9
    with open(contexts_file(store), "w") as f:
        json.dump(recs, f, indent=2)
    store.store_file_chunks("a", src("a.py"), [])
    assert store._load_agent_data("a", "file_contexts")[0]["access_count"] == 10


def nested(depth):
    v = {"leaf": [1.5]}
    for i in range(depth):
        v = {"k": v} if i % 2 else [v]
    return v


ODD_VALUES = [
    {}, [], "", [[], {}], {"a": {"b": [None, True, False]}},
    0, -1, 2**30, 2**40, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 10**40,
    0.0, -0.0, 1e16, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308, float("nan"), float("inf"),
    "caf\u00e9 \u65e5\u672c \U0001f600", "\ud800 lone", "ctl \x00\x1f\x7f \" \\ /", "x" * 5000,
    nested(150), nested(400),
]


@pytest.mark.parametrize("tail", ["end", "middle"])
def test_records_read_back_are_written_as_the_host_writes_them(store, src, tail):
    # The kept texts of records read from the file are what the host's json
    # writes for them: storing another file rewrites them byte for byte.
    records = [{"file_path": f"/p/{i}.py", "value": v, "chunks": []} for i, v in enumerate(ODD_VALUES)]
    records.insert(len(records) // 2 if tail == "middle" else len(records), {"no_path": 7})
    path = contexts_file(store, "a")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    before = host_json(records)
    with open(path, "wb") as f:
        f.write(before)
    store.store_file_chunks("a", src("new.py"), [chunk("f")])
    after = read(path)
    assert after.startswith(before[:-2] + b",\n  {")
    assert json.loads(after)[-1]["file_path"].endswith("new.py")
