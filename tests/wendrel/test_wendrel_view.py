"""The memory folder view over a real store: what it lists it can read and delete."""

import json


def only(nodes):
    assert len(nodes) == 1, nodes
    return nodes[0]


def test_a_listed_memory_reads_and_deletes(store, view):
    mid = store.add_memory(agent_id="a", content="User likes tea", memory_type="episodic", metadata={"k": 1})
    node = only(view.list_dir("a", "context/episodic"))
    assert node["id"] == mid and node["name"].endswith(f"_{mid[:8]}.json") and node["size"] == len("User likes tea")
    got = view.read_file("a", node["path"])
    assert json.loads(got["content"])["id"] == mid and got["metadata"] == {"k": 1}
    assert got["content"] == json.dumps(store.get_memory_by_id("a", mid), indent=2, sort_keys=True)
    # The sub-folder plays no part in reading.
    assert view.read_file("a", node["path"].replace("episodic", "semantic")) == got
    assert view.delete_file("a", node["path"]) is True
    assert view.list_dir("a", "context/episodic") == [] and view.read_file("a", node["path"]) is None
    assert view.delete_file("a", node["path"]) is False


def test_a_document_listed_by_its_name_reads_and_deletes_by_stem(store, view):
    did = store.add_document(agent_id="a", filename="my_notes.final.md", content="# Notes", folder="knowledge",
                             metadata={"src": "u"})
    node = only(view.list_dir("a", "documents/knowledge"))
    assert (node["name"], node["id"], node["size"], node["content_type"]) == ("my_notes.final.md", did, 7, "markdown")
    assert view.read_file("a", node["path"]) == {"content": "# Notes", "metadata": {"src": "u"}, "type": "markdown"}
    assert view.delete_file("a", node["path"]) is True
    assert store.count_documents("a", "knowledge") == 0


def test_a_document_written_through_the_view(store, view):
    did = view.write_file("a", "documents/references", "body")
    node = only(view.list_dir("a", "documents/references"))
    assert node["id"] == did and node["name"].startswith("doc_")
    assert view.read_file("a", node["path"])["content"] == "body"
    mid = view.write_file("a", "context/working", "scratch", {"m": 2})
    assert only(view.list_dir("a", "context/working"))["id"] == mid


def test_a_session_checkpoint_reads_in_record_order_and_deletes(store, view):
    cid = store.create_checkpoint(agent_id="a", name="Session_20250131_142501", checkpoint_type="session",
                                  description="", metadata={"key_points": ["x"], "session_id": "s"})
    assert view.list_dir("a", "checkpoints/snapshots") == []
    node = only(view.list_dir("a", "checkpoints/sessions"))
    assert node["name"].startswith("Checkpoint_") and node["id"] == cid
    got = view.read_file("a", node["path"])
    assert got["content"] == json.dumps(store.get_checkpoint_by_id("a", cid), indent=2)
    assert list(json.loads(got["content"]))[:3] == ["id", "agent_id", "name"]
    assert view.delete_file("a", node["path"]) is True and view.list_dir("a", "checkpoints/sessions") == []


def test_an_activity_log_reads_with_details_as_text(store, view):
    lid = store._log_activity("a", "access", "session_start", "session", {1, 2}, "system", "system")
    node = only(view.list_dir("a", "logs/activity"))
    got = view.read_file("a", node["path"])
    created = store.get_log_by_id("a", lid)["created_at"]
    assert got["content"].startswith(f"{created} - session_start\n\nDetails:\n{{\n")
    assert json.loads(got["content"].split("Details:\n", 1)[1])["target_id"] == "{1, 2}"
    assert view.delete_file("a", node["path"]) is True


def test_agents_and_stats(store, view):
    store.add_memory(agent_id="a", content="x", memory_type="episodic")
    store.add_memory(agent_id="a", content="y")
    store.add_document(agent_id="a", filename="f.md", content="", folder="knowledge")
    store.create_checkpoint(agent_id="b", checkpoint_type="snapshot")
    assert [n["name"] for n in view.list_dir("a", "agents")] == ["a", "b"]
    stats = view.get_stats("a")
    assert stats["context"] == {"episodic": 1, "semantic": 1, "procedural": 0, "working": 0}
    assert (stats["total_memories"], stats["total_documents"], stats["checkpoints"]) == (
        2, 1, {"snapshots": 0, "sessions": 0})
