"""What the folder view asks of the store: a file context from its text, deletion by id, the agent's counts."""

import json
import os
import uuid

import pytest

from drosk_util import chunk, contexts_file, host_json, read


def test_store_file_context_creates_the_record(store):
    out = store.store_file_context(agent_id="a", file_path="/repo/./pkg//m\u00e9.py", content="x = 1\r\ny = 2\n",
                                   language="python", session_id="s", keywords=["k"], content_summary="sum")
    [rec] = store._load_agent_data("a", "file_contexts")
    assert out == {"context_id": rec["id"]} and uuid.UUID(rec["id"]).version == 4
    assert rec["file_path"] == "/repo/pkg/m\u00e9.py" and rec["file_name"] == "m\u00e9.py"
    assert (rec["content"], rec["keywords"], rec["content_summary"]) == ("x = 1\r\ny = 2\n", ["k"], "sum")
    assert (rec["language"], rec["session_id"], rec["agent_id"], rec["access_count"]) == ("python", "s", "a", 1)
    assert rec["token_estimate"] == 3
    assert read(contexts_file(store)) == host_json([rec])


def test_written_text_reads_fresh_from_a_file_with_that_text(store, src):
    path = src("same.py", b"a = 1\r\nb = 2\n")
    store.store_file_context(agent_id="a", file_path=path, content="a = 1\nb = 2\n", language="python")
    assert store.retrieve_file_context("a", path)["freshness"] == "fresh"


def test_upsert_keeps_identity_and_chunks(store, src):
    path = src("f.py")
    store.store_file_chunks("a", path, [chunk("f")], "python")
    [before] = store._load_agent_data("a", "file_contexts")
    out = store.store_file_context(agent_id="a", file_path=os.path.dirname(path) + "/./x/../f.py",
                                   content="new", language="text", keywords=None)
    [after] = store._load_agent_data("a", "file_contexts")
    assert out == {"context_id": before["id"]}
    assert (after["id"], after["created_at"], after["chunks"]) == (before["id"], before["created_at"], before["chunks"])
    assert (after["content"], after["language"], after["keywords"], after["access_count"]) == ("new", "text", [], 2)


@pytest.mark.parametrize("name,value", [("agent_id", 1), ("file_path", None), ("content", b"x"), ("language", 1),
                                        ("session_id", None), ("keywords", "k"), ("content_summary", 0)])
def test_store_file_context_argument_types(store, name, value):
    args = dict(agent_id="a", file_path="p", content="c", language="text", session_id="", keywords=[],
                content_summary="") | {name: value}
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        store.store_file_context(**args)
    assert store._load_agent_data("a", "file_contexts") == []


def test_delete_context_by_id(store, src):
    p1, p2 = src("one.py"), src("two.py")
    store.store_file_chunks("a", p1, [chunk("f")], "python")
    store.store_file_chunks("a", p2, [chunk("g")], "python")
    one, two = store._load_agent_data("a", "file_contexts")
    assert store.delete_context(agent_id="a", context_id=one["id"]) == {"deleted_count": 1}
    assert store._load_agent_data("a", "file_contexts") == [two]
    assert store._global_index == {"g": [p2]}
    with open(store.global_index_path) as f:
        assert json.load(f) == {"g": [p2]}


def test_delete_context_matches_the_whole_id_only(store):
    store._save_agent_data("a", "file_contexts", [
        {"id": "abc", "file_path": "/x"},
        {"id": "abcd", "file_path": "/y", "note": {"id": "abc"}},   # the id only as a nested value
        {"id": "abc", "file_path": "/z"},                          # a repeated id: both go
        {"file_path": "/w", "other": "\"id\": \"abc\""},
    ])
    before = read(contexts_file(store))
    assert store.delete_context(agent_id="a", context_id="zzz") == {"deleted_count": 0}
    assert read(contexts_file(store)) == before
    assert store.delete_context(agent_id="a", context_id="abc") == {"deleted_count": 2}
    assert [r["file_path"] for r in store._load_agent_data("a", "file_contexts")] == ["/y", "/w"]


def test_delete_context_argument_types(store):
    with pytest.raises(TypeError, match="Argument 'context_id'"):
        store.delete_context(agent_id="a", context_id=1)


def test_get_stats(store):
    store._save_agent_data("a", "file_contexts", [
        {"language": "python", "token_estimate": 3}, {"token_estimate": 1.5}, {"language": "python"}])
    store._save_agent_data("a", "coding_sessions", [{"session_id": "s"}])
    stats = store.get_stats("a")
    assert stats == {"agent_id": "a", "file_contexts": 3, "coding_sessions": 1, "total_token_estimate": 4.5,
                     "languages": {"python": 2, "other": 1}}
    json.dumps(stats)
    assert store.get_stats("new")["file_contexts"] == 0
    assert os.path.isdir(store._get_agent_path("new"))
