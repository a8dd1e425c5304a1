"""The context manager over the real memory store stand-in and folder view on a tmp root."""

import json

import pytest


@pytest.fixture
def h(hv, root):
    return hv.Halvick(root)


def test_session_with_checkpoint_listed_under_sessions(h):
    h.add_memory("ag", [{"lossless_restatement": f"fact {i}", "topic": "t"} for i in range(7)])
    started = h.session_start("ag")
    assert started["context_loaded"] == 5 and len(h._sessions["ag"].working_memory) == 5
    [log] = h.list_dir("ag", "logs/activity")["nodes"]
    entry = h.store.get_log_by_id("ag", log["id"])
    assert entry["action"] == "session_start" and entry["details"]["target_id"] == started["session_id"]

    ended = h.session_end("ag", "we planned the release", ["ship friday"])
    assert ended["checkpoint_created"] is True and "ag" not in h._sessions
    listing = h.list_dir("ag", "checkpoints/sessions")
    assert listing["count"] == 1
    [node] = listing["nodes"]
    f = h.read_file("ag", node["path"])
    assert list(f)[:2] == ["status", "path"] and f["status"] == "OK" and f["path"] == node["path"]
    assert f["metadata"] == {"key_points": ["ship friday"], "session_id": started["session_id"]}
    stored = json.loads(f["content"])
    assert stored["name"].startswith("Session_") and stored["description"] == "we planned the release"

    cp = h.conversation_checkpoint("ag", "midway")
    assert h.store.get_checkpoint_by_id("ag", cp["checkpoint_id"])["name"].startswith("Checkpoint_")
    assert h.get_folder_stats("ag")["checkpoints"] == {"snapshots": 0, "sessions": 2}
    assert h.read_file("ag", "checkpoints/sessions/nothing_here.json") == {"status": "ERROR",
                                                                          "error": "File not found"}


def test_auto_remember_then_search(h):
    h.session_start("ag", auto_pull_context=False)
    r = h.auto_remember("ag", "My name is Elvary and I like green tea")
    assert r["extracted_facts"] == 2 and r["stored"] is True
    found = h.search_memory("ag", "green tea", top_k=5)
    assert found["count"] == 2
    assert {hit["topic"] for hit in found["results"]} == {"personal", "preferences"}
    assert all(hit["content"] == hit["lossless_restatement"] == "My name is Elvary and I like green tea"
               for hit in found["results"])
    assert h._sessions["ag"].recent_queries == ["green tea"]
    answer = h.get_context_answer("ag", "tea")
    assert answer["context"] == ["My name is Elvary and I like green tea"] * 2 and answer["source_count"] == 2
    knows = h.what_do_i_know("ag")
    assert knows["total_memories"] == 2 and sorted(knows["topics"]) == ["personal", "preferences"]
    summary = h.memory_summary("ag", focus_topic="personal")
    assert summary["topics"] == ["personal"]
    assert h.get_memory_hints("ag")["suggestions"] == ["Create checkpoints to track conversation milestones"]
    assert h.am_i_missing_something("is it green tea?", "ag")["warnings"][1].startswith("Found 2 ")


def test_content_only_memory_is_stored_with_its_text(h):
    [entry_id] = h.add_memory("ag", [{"content": "the build uses ninja"}])["entry_ids"]
    entry = h.store.get_memory_by_id("ag", entry_id)
    assert entry["content"] == entry["lossless_restatement"] == "the build uses ninja"
    assert h.search_memory("ag", "ninja")["count"] == 1


def test_folder_pass_throughs_and_listing(h):
    h.add_memory("ag", [{"lossless_restatement": "semantic one"},
                        {"lossless_restatement": "an event", "memory_type": "episodic", "persons": ["Joanna"]}])
    h.store._ensure_agent("other")
    root = h.list_dir("ag")
    assert root["path"] == "" and root["count"] == 5
    assert [n["name"] for n in root["nodes"]] == ["context", "documents", "checkpoints", "logs", "agents"]
    # The "agents" folder lists every agent of the store, not only the caller.
    assert sorted(n["name"] for n in h.list_dir("ag", "agents")["nodes"]) == ["ag", "other"]
    [node] = h.list_dir("ag", "context/episodic")["nodes"]
    f = h.read_file("ag", node["path"])
    assert f["status"] == "OK" and "an event" in f["content"]
    assert h.get_agent_stats("ag")["memories"] == {"total": 2, "semantic": 1, "episodic": 1}
    assert [m["lossless_restatement"] for m in h.list_memories("ag", filter_person="ann")["memories"]] == ["an event"]
    exported = h.export_memories("ag")
    assert exported["count"] == 2
    assert h.import_memories("other", exported)["imported"] == 2
    assert h.list_memories("other")["total"] == 2
