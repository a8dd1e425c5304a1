"""read_file, write_file, delete_file and get_stats against a recording store."""

import datetime
import json
import re

import pytest

MEMORY = {"id": "abcdef1234", "content": "x", "b": 1, "a": datetime.date(2024, 1, 2), "metadata": {"m": 1},
          "created_at": "2024-01-01T09:30:00"}


@pytest.mark.parametrize("path,op,id_text", [
    ("context/episodic/2024-01-01T09-30-00_abcdef12.json", "get_memory_by_id", "abcdef12"),
    ("/CONTEXT/semantic/2024-01-01T09-30-00_abcdef12.json/", "get_memory_by_id", "abcdef12"),
    ("documents/knowledge/my_notes.final.md", "get_document_by_id", "notes"),
    ("documents/knowledge/notes.md", "get_document_by_id", "notes"),
    ("checkpoints/sessions/Checkpoint_2024-01-01T09-30-00_abcdef12.json", "get_checkpoint_by_id", "abcdef12"),
    ("logs/activity/Log_2024-01-01T09-30-00_abcdef12.txt", "get_log_by_id", "abcdef12"),
    ("logs/x/plain", "get_log_by_id", "plain"),
    ("context/episodic/sub/x_abc.json", "get_memory_by_id", "sub"),   # the third segment
])
def test_read_hands_the_store_the_id_text(view_of, path, op, id_text):
    v, store = view_of()
    assert v.read_file("agent", path) is None  # the store answers None
    assert store.calls == [(op, ("agent", id_text), [])]


@pytest.mark.parametrize("path", ["", "context", "context/episodic", "/context/episodic/", "agents/a/stats.json",
                                  "files/a/b"])
def test_read_without_a_file_asks_nothing(view_of, path):
    v, store = view_of()
    assert v.read_file("a", path) is None
    assert store.calls == []


@pytest.mark.parametrize("answer", [None, {}, [], 0, ""])
def test_a_false_store_answer_reads_as_none(view_of, answer):
    v, _ = view_of(get_memory_by_id=lambda *a: answer)
    assert v.read_file("a", "context/x/1_abc.json") is None


def test_read_memory_sorted_with_text_fallback(view_of):
    rec = dict(MEMORY)
    v, _ = view_of(get_memory_by_id=lambda *a: rec)
    got = v.read_file("a", "context/episodic/x_abcdef12.json")
    assert list(got) == ["content", "metadata", "type"]
    assert got["content"] == json.dumps(rec, indent=2, sort_keys=True, default=str)
    assert got["content"].startswith('{\n  "a": "2024-01-02",\n  "b": 1,')
    assert got["metadata"] is rec["metadata"] and got["type"] == "json"
    v, _ = view_of(get_memory_by_id=lambda *a: {"id": "é"})
    got = v.read_file("a", "context/episodic/x_abcdef12.json")
    assert got == {"content": '{\n  "id": "\\u00e9"\n}', "metadata": {}, "type": "json"}


def test_read_checkpoint_keeps_record_order(view_of):
    rec = {"z": 1, "a": {"when": datetime.time(1, 2)}, "metadata": []}
    v, _ = view_of(get_checkpoint_by_id=lambda *a: rec)
    got = v.read_file("a", "checkpoints/sessions/Checkpoint_x_1.json")
    assert got == {"content": json.dumps(rec, indent=2, default=str), "metadata": [], "type": "json"}
    assert got["content"].index('"z"') < got["content"].index('"a"')


def test_read_document(view_of):
    v, _ = view_of(get_document_by_id=lambda *a: {"content": "body", "metadata": {"k": 1}, "content_type": "text"})
    assert v.read_file("a", "documents/knowledge/a.md") == {"content": "body", "metadata": {"k": 1}, "type": "text"}
    v, _ = view_of(get_document_by_id=lambda *a: {"id": "d"})
    assert v.read_file("a", "documents/knowledge/a.md") == {"content": "", "metadata": {}, "type": "markdown"}


def test_read_log(view_of):
    v, _ = view_of(get_log_by_id=lambda *a: {"created_at": "2024-01-01T10:00:00", "action": "access",
                                              "details": {"a": 1}})
    got = v.read_file("a", "logs/activity/Log_2024-01-01T10-00-00_abc.txt")
    assert got == {"content": '2024-01-01T10:00:00 - access\n\nDetails:\n{\n  "a": 1\n}', "metadata": {},
                   "type": "text"}
    v, _ = view_of(get_log_by_id=lambda *a: {"id": "x"})
    assert v.read_file("a", "logs/activity/Log_x.txt")["content"] == " - \n\nDetails:\n{}"
    # Values JSON cannot hold read as their text, as in memories and checkpoints.
    details = {"d": datetime.date(2024, 1, 1), "s": {7}}
    v, _ = view_of(get_log_by_id=lambda *a: {"created_at": None, "action": 3, "details": details})
    got = v.read_file("a", "logs/activity/Log_x.txt")
    assert got["content"] == "None - 3\n\nDetails:\n" + json.dumps(details, indent=2, default=str)
    assert got["content"].endswith('{\n  "d": "2024-01-01",\n  "s": "{7}"\n}')


# ---------------------------------------------------------------- write

def test_write_memory(view_of):
    v, store = view_of(add_memory="new-id")
    assert v.write_file("a", "context/episodic", "text") == "new-id"
    assert store.calls == [("add_memory", (), [("agent_id", "a"), ("content", "text"), ("memory_type", "episodic"),
                                               ("metadata", {})])]
    meta = {"k": 1}
    v, store = view_of(add_memory="id")
    v.write_file("a", "/CONTEXT/Semantic/ignored", "t", meta)
    (_, _, kwargs), = store.calls
    assert kwargs[2] == ("memory_type", "Semantic") and kwargs[3][1] is meta


def test_write_document(view_of):
    v, store = view_of(add_document=None)
    assert v.write_file("a", "Documents/Knowledge", "body", {}) is None
    (op, args, kwargs), = store.calls
    assert (op, args, [k for k, _ in kwargs]) == ("add_document", (), ["agent_id", "filename", "content", "folder",
                                                                       "metadata"])
    kw = dict(kwargs)
    assert re.fullmatch(r"doc_\d{8}_\d{6}\.md", kw["filename"])
    assert datetime.datetime.strptime(kw["filename"], "doc_%Y%m%d_%H%M%S.md") > datetime.datetime.now() - datetime.timedelta(minutes=1)
    assert (kw["content"], kw["folder"], kw["metadata"]) == ("body", "Knowledge", {})
    v, store = view_of(add_document="d")
    assert v.write_file("a", "documents/knowledge/a.md/b", "body") == "d"
    assert dict(store.calls[0][2])["filename"] == "a.md"


@pytest.mark.parametrize("path", ["", "context", "checkpoints/sessions", "logs/activity/x", "agents/a", "other/x"])
def test_write_elsewhere_calls_nothing(view_of, path):
    v, store = view_of()
    assert v.write_file("a", path, "c") is None
    assert store.calls == []


def test_write_checks_arguments_and_the_answer(view_of):
    v, _ = view_of(add_memory=5)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        v.write_file("a", "context/episodic", "c")
    with pytest.raises(TypeError, match=r"^Argument 'metadata' has incorrect type \(expected dict, got list\)$"):
        v.write_file("a", "context/episodic", "c", [])
    with pytest.raises(TypeError, match=r"^Argument 'content' has incorrect type \(expected str, got bytes\)$"):
        v.write_file("a", "context/episodic", b"c")


# ---------------------------------------------------------------- delete

@pytest.mark.parametrize("path,op,id_text", [
    ("context/episodic/sub/x_abc.json", "delete_memory", "abc"),    # the last segment
    ("/Documents/knowledge/my_notes.final.md", "delete_document", "notes"),
    ("checkpoints/sessions/Checkpoint_t_abcdef12.json", "delete_checkpoint", "abcdef12"),
    ("logs/errors/Log_t_abcdef12.txt", "delete_log", "abcdef12"),
])
def test_delete_hands_the_store_the_last_segments_id_text(view_of, path, op, id_text):
    answer = object()
    v, store = view_of(**{op: lambda *a: answer})
    assert v.delete_file("agent", path) is answer
    assert store.calls == [(op, ("agent", id_text), [])]


@pytest.mark.parametrize("path", ["context/episodic", "agents/a/stats.json", "files/a/b"])
def test_delete_without_a_handler_is_false(view_of, path):
    v, store = view_of()
    assert v.delete_file("a", path) is False
    assert store.calls == []


# ---------------------------------------------------------------- statistics

def test_stats_ask_ten_counts_in_order(view_of):
    counts = {"episodic": 1, "semantic": 2, "procedural": 3, "working": 4.5, "knowledge": 5, "references": True,
              "snapshots": "many", "sessions": None, "activity": 8, "errors": 9}
    v, store = view_of(**{op: (lambda a, w: counts[w]) for op in
                          ("count_memories", "count_documents", "count_checkpoints", "count_logs")})
    got = v.get_stats("agent")
    assert [(op, args) for op, args, _ in store.calls] == [
        ("count_memories", ("agent", "episodic")), ("count_memories", ("agent", "semantic")),
        ("count_memories", ("agent", "procedural")), ("count_memories", ("agent", "working")),
        ("count_documents", ("agent", "knowledge")), ("count_documents", ("agent", "references")),
        ("count_checkpoints", ("agent", "snapshots")), ("count_checkpoints", ("agent", "sessions")),
        ("count_logs", ("agent", "activity")), ("count_logs", ("agent", "errors"))]
    assert got == {
        "agent_id": "agent",
        "context": {"episodic": 1, "semantic": 2, "procedural": 3, "working": 4.5},
        "documents": {"knowledge": 5, "references": True},
        "checkpoints": {"snapshots": "many", "sessions": None},
        "logs": {"activity": 8, "errors": 9},
        "total_memories": 10.5,
        "total_documents": 6,
    }
    assert list(got) == ["agent_id", "context", "documents", "checkpoints", "logs", "total_memories",
                         "total_documents"]


def test_a_memory_count_that_is_no_number_fails_the_totals(view_of):
    v, _ = view_of(count_memories=lambda a, w: "3", count_documents=0, count_checkpoints=0, count_logs=0)
    with pytest.raises(TypeError):
        v.get_stats("a")
