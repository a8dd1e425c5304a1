"""The file-backed memory store stand-in: layout, durability, call forms, ids."""

import datetime
import json
import os

import pytest

A = "abcdef12-0000-4000-8000-000000000001"
B = "abcdef12-0000-4000-8000-000000000002"
C = "0123abcd-0000-4000-8000-000000000003"


def test_constructor_forms_and_a_reused_root(wd, root, tmp_path, monkeypatch):
    s = wd.LocalWendrel(root_path=root, enable_vectors=False)
    assert (s.root_path, s.enable_vectors) == (root, False)
    mid = s.add_memory(agent_id="a", content="kept")
    again = wd.LocalWendrel(root)
    assert again.enable_vectors is False and again.get_memory_by_id("a", mid)["content"] == "kept"
    monkeypatch.chdir(tmp_path)
    assert wd.LocalWendrel().root_path == str(tmp_path / ".kelmora_data")
    assert os.path.isdir(tmp_path / ".kelmora_data" / "agents")


def test_entries_are_files_named_by_id(store, root):
    mid = store.add_memory(agent_id="a", content="c", lossless_restatement="r", memory_type="episodic",
                           keywords=["k"], persons=["p"], entities=["e"], topic="t", importance=0.9,
                           metadata={"m": 1})
    cid = store.create_checkpoint(agent_id="a", name="n", checkpoint_type="session", description="d",
                                  metadata={"key_points": []})
    did = store.add_document(agent_id="a", filename="notes.md", content="héllo", folder="knowledge", metadata=None)
    lid = store._log_activity("a", "access", "session_start", "session", "s-1", "system", "system")
    for kind, entry_id in (("memories", mid), ("checkpoints", cid), ("documents", did), ("logs", lid)):
        folder = os.path.join(root, "agents", "a", kind)
        assert os.listdir(folder) == [entry_id + ".json"]  # no temporary file left behind
    assert len(mid) == 36 and mid[14] == "4"
    mem = store.get_memory_by_id("a", mid)
    assert list(mem) == ["id", "agent_id", "content", "lossless_restatement", "memory_type", "keywords", "persons",
                         "entities", "topic", "importance", "metadata", "created_at"]
    assert (mem["content"], mem["memory_type"], mem["importance"], mem["metadata"]) == ("c", "episodic", 0.9, {"m": 1})
    assert datetime.datetime.fromisoformat(mem["created_at"]).tzinfo is None
    doc = store.get_document_by_id("a", did)
    assert (doc["filename"], doc["size_bytes"], doc["content_type"], doc["folder"]) == ("notes.md", 6, "markdown",
                                                                                       "knowledge")
    log = store.get_log_by_id("a", lid)
    assert (log["category"], log["log_type"], log["action"]) == ("activity", "access", "session_start")
    assert log["details"] == {"target_type": "session", "target_id": "s-1", "actor": "system", "source": "system"}
    with open(os.path.join(root, "agents", "a", "agent.json"), encoding="utf-8") as fh:
        assert json.load(fh)["agent_id"] == "a"


def test_defaults_when_none_is_given(store):
    mid = store.add_memory(agent_id="a", content=None, lossless_restatement=None, memory_type=None, keywords=None,
                           persons=None, entities=None, topic=None, importance=None, metadata=None)
    mem = store.get_memory_by_id("a", mid)
    assert {k: mem[k] for k in ("content", "lossless_restatement", "memory_type", "keywords", "persons", "entities",
                                "topic", "importance", "metadata")} == {
        "content": "", "lossless_restatement": "", "memory_type": "semantic", "keywords": [], "persons": [],
        "entities": [], "topic": "", "importance": 0.5, "metadata": {}}
    did = store.add_document(agent_id="a", filename=None, content=None, folder=None, metadata=None)
    assert "filename" not in store.get_document_by_id("a", did)  # the folder view names it by its id


def test_values_json_cannot_hold_are_stored_as_text(store):
    when = datetime.datetime(2024, 1, 2, 3, 4, 5)
    mid = store.add_memory(agent_id="a", content="c", metadata={"when": when})
    lid = store._log_activity("a", "access", "read", "memory", object, "system", {"set"})
    assert store.get_memory_by_id("a", mid)["metadata"] == {"when": str(when)}
    assert store.get_log_by_id("a", lid)["details"]["target_id"] == str(object)


def test_a_failed_write_leaves_nothing(store, root):
    loop = {}
    loop["self"] = loop
    with pytest.raises(ValueError, match="Circular reference"):
        store.add_memory(agent_id="a", content="c", metadata=loop)
    folder = os.path.join(root, "agents", "a", "memories")
    assert not os.path.exists(folder) or os.listdir(folder) == []


def test_call_forms(store):
    with pytest.raises(TypeError):
        store.add_memory("a", "c")  # keywords only
    with pytest.raises(TypeError):
        store.create_checkpoint("a")
    store.add_memory(agent_id="a")
    assert len(store.list_memories("a", None, limit=5, offset=0)) == 1
    assert store.search_memory("a", "x", 3) == store.search_memory("a", "x", top_k=3) == []


def test_listing_newest_first_with_limit_offset_and_filters(store):
    ids = [store.add_memory(agent_id="a", content=f"m{i}", memory_type="episodic" if i % 2 else "semantic")
           for i in range(5)]
    assert [m["id"] for m in store.list_memories("a", limit=10)] == ids[::-1]
    assert [m["id"] for m in store.list_memories("a", limit=2, offset=1)] == ids[3:1:-1]
    assert [m["id"] for m in store.list_memories("a", "episodic", limit=10)] == [ids[3], ids[1]]
    assert store.count_memories("a", "semantic") == 3 and store.count_memories("a") == 5
    assert store.list_memories("a", limit=0) == [] and store.list_memories("nobody", limit=5) == []
    assert store.get_agent_stats("a") == {"memories": {"total": 5, "semantic": 3, "episodic": 2}, "checkpoints": 0}


def test_folder_words_of_checkpoints_and_logs(store):
    s = store.create_checkpoint(agent_id="a", name="s", checkpoint_type="session")
    p = store.create_checkpoint(agent_id="a", name="p", checkpoint_type="snapshot")
    assert [c["id"] for c in store.list_checkpoints("a", "sessions", limit=50)] == [s]
    assert [c["id"] for c in store.list_checkpoints("a", "snapshots", limit=50)] == [p]
    assert [c["id"] for c in store.list_checkpoints("a", "session", limit=50)] == [s]
    assert (store.count_checkpoints("a", "sessions"), store.count_checkpoints("a", "snapshots")) == (1, 1)
    lid = store._log_activity("a", "access", "x", "t", "i", "system", "system")
    assert [entry["id"] for entry in store.list_logs("a", "activity", limit=100)] == [lid]
    assert store.list_logs("a", "errors", limit=100) == [] and store.count_logs("a", "activity") == 1


def test_id_text_resolves_only_a_unique_match(store, fixed_ids):
    fixed_ids(A, B, C)
    a = store.add_memory(agent_id="x", content="a")
    store.add_memory(agent_id="x", content="b")
    c = store.add_memory(agent_id="x", content="c")
    assert store.get_memory_by_id("x", "abcdef12") is None       # two ids begin with it
    assert store.delete_memory("x", "abcdef12") is False
    assert store.get_memory_by_id("x", A)["id"] == a             # the whole id
    assert store.get_memory_by_id("x", "0123abcd")["id"] == c   # a unique start
    for get in (store.get_memory_by_id, store.get_document_by_id, store.get_checkpoint_by_id, store.get_log_by_id):
        assert get("x", "") is None
    for delete in (store.delete_memory, store.delete_document, store.delete_checkpoint, store.delete_log):
        assert delete("x", "") is False
    assert store.count_memories("x") == 3
    assert store.delete_memory("x", "0123abcd") is True and store.delete_memory("x", "0123abcd") is False
    assert store.count_memories("x") == 2


def test_documents_are_keyed_by_id_and_found_by_stem(store):
    one = store.add_document(agent_id="a", filename="my_notes.final.md", content="one", folder="knowledge")
    two = store.add_document(agent_id="a", filename="my_notes.final.md", content="two", folder="knowledge")
    assert {d["content"] for d in store.list_documents("a", "knowledge", limit=100)} == {"one", "two"}
    assert store.get_document_by_id("a", "notes") is None  # the stem names two documents
    assert store.delete_document("a", one) is True
    assert store.get_document_by_id("a", "notes")["id"] == two
    assert store.get_document_by_id("a", two[:8])["id"] == two


@pytest.mark.parametrize("agent", ["../../escape", "a/b", "..", "with space", "/abs"])
def test_agent_ids_never_leave_the_root(store, root, tmp_path, agent):
    mid = store.add_memory(agent_id=agent, content="c")
    assert sorted(os.listdir(tmp_path)) == ["data"]
    [folder] = os.listdir(os.path.join(root, "agents"))
    assert "/" not in folder and folder.strip(".") != ""
    assert store.get_memory_by_id(agent, mid)["content"] == "c"
    assert store.list_agents() == [agent]


def test_agents_sharing_a_safe_folder_keep_their_entries_apart(store):
    store.add_memory(agent_id="a/b", content="slash")
    store.add_memory(agent_id="a_b", content="underscore")
    assert [m["content"] for m in store.list_memories("a/b", limit=10)] == ["slash"]
    assert [m["content"] for m in store.list_memories("a_b", limit=10)] == ["underscore"]


def test_id_text_never_steers_a_path(store, root):
    mid = store.add_memory(agent_id="a", content="c")
    for text in ("../a/memories/" + mid, "/", "..", mid + "/..", "*"):
        assert store.get_memory_by_id("a", text) is None
        assert store.delete_memory("a", text) is False
    assert store.count_memories("a") == 1


def test_bad_arguments(store):
    with pytest.raises(ValueError, match="agent_id"):
        store.add_memory(agent_id="", content="c")
    with pytest.raises(TypeError, match="agent_id"):
        store.list_memories(None)
    with pytest.raises(TypeError, match="limit"):
        store.list_memories("a", limit=1.5)


def test_export_and_import(store):
    first = store.add_memory(agent_id="a", content="one", topic="t")
    store.add_memory(agent_id="a", content="two", metadata={"k": 1})
    exported = store.export_memories("a")
    assert exported["count"] == 2 and [m["content"] for m in exported["memories"]] == ["two", "one"]
    assert store.import_memories("b", exported, "append") == {"merge_mode": "append", "imported": 2, "skipped": 0,
                                                              "removed": 0}
    copied = store.list_memories("b", limit=10)
    assert [(m["content"], m["created_at"]) for m in copied] == [(m["content"], m["created_at"])
                                                                  for m in exported["memories"]]
    assert not {m["id"] for m in copied} & {m["id"] for m in exported["memories"]}
    result = store.import_memories("a", {"memories": [{"content": "new"}, "junk"]}, "replace")
    assert (result["imported"], result["skipped"], result["removed"]) == (1, 1, 2)
    assert [m["content"] for m in store.list_memories("a", limit=10)] == ["new"]
    assert store.get_memory_by_id("a", first) is None
    with pytest.raises(ValueError, match="merge_mode"):
        store.import_memories("a", exported, "merge")


def test_keyword_search_without_vectors(store):
    tea = store.add_memory(agent_id="a", content="Green tea at noon", lossless_restatement="User drinks green tea")
    store.add_memory(agent_id="a", content="Coffee", keywords=["espresso"], persons=["Ana"])
    store.add_memory(agent_id="b", content="tea for another agent")
    hits = store.search_memory("a", "green TEA", top_k=5)
    assert [(h["id"], h["score"]) for h in hits] == [(tea, 1.0)]
    assert [h["content"] for h in store.search_memory("a", "espresso ana", 5)] == ["Coffee"]
    assert store.search_memory("a", "!!!", 5) == [] and store.search_memory("a", "tea", 0) == []
    hybrid = store.hybrid_search_memory("a", "tea noon", top_k=3)
    assert [(h["id"], h["score"], h["keyword_score"], h["semantic_score"], h["hybrid_score"]) for h in hybrid] == [
        (tea, 1.0, 1.0, 0.0, 0.0)]
    assert store.get_vector_stats("a") == {"agent_id": "a", "enabled": False}
