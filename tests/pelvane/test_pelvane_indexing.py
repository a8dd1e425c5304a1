"""Indexing through the facade: local chunking, caller chunks, failure maps, timing."""

import json
import os
import socket
import types

import pytest
from pelvane_fakes import Recorder

from brivane_mcp.kelmora_coding import scarvel

AGENT = "agent-1"
RECEIPT = "File chunks stored. Count: "


def contexts(api):
    return api.store._load_agent_data(AGENT, "file_contexts")


def registry(root):
    with open(os.path.join(root, "chunks.json"), encoding="utf-8") as f:
        return json.load(f)


def test_python_file_end_to_end(api, py_file, root, embed_service):
    got = api.index_file(AGENT, py_file)
    [record] = contexts(api)
    n = len(record["chunks"])
    assert got == {"file_path": py_file, "message": RECEIPT + str(n)} and n >= 3
    assert record["language"] == "python" and record["file_path"] == py_file
    names = {c["name"] for c in record["chunks"]}
    assert {"Cart", "save_cart"} <= names
    for c in record["chunks"]:
        assert c["summary"]  # the chunker's own summary or "Code unit: <name>"
        assert c["hash_id"] in registry(root)
    # Every chunk got its vector through the loopback service.
    vectors = api.yarbow._load_vectors(AGENT)
    assert {c["hash_id"] for c in record["chunks"]} <= set(vectors)
    posts = [r for r in embed_service.requests if r.method == "POST"]
    assert len(posts) == n
    # Indexing the same file again reuses every stored vector.
    embed_service.reset()
    assert api.reindex_file(AGENT, py_file) == got
    assert embed_service.requests == [] and len(contexts(api)) == 1
    assert api.performance_profile(AGENT)["profile"]["indexing"]["count"] == 2


def test_text_file_is_one_chunk(api, tmp_path):
    path = tmp_path / "notes.MD"
    path.write_text("# Title\n\nSome words.\n")
    assert api.index_file(AGENT, str(path)) == {"file_path": str(path), "message": RECEIPT + "1"}
    [record] = contexts(api)
    [c] = record["chunks"]
    assert record["language"] == "markdown" and c["type"] == "file" and c["name"] == "notes.MD"
    assert c["summary"]


@pytest.mark.parametrize(
    "name, text, language, kinds",
    [
        ("UPPER.PY", "def f():\n    return 1\n", "python", {"function", "block"}),
        ("Makefile", "all:\n\techo hi\n", "other", {"file"}),
        ("broken.py", "def f(:\n", "python", {"file"}),  # does not parse: chunked whole
    ],
)
def test_language_and_chunker_follow_the_extension(api, tmp_path, name, text, language, kinds):
    path = tmp_path / name
    path.write_text(text)
    assert api.index_file(AGENT, str(path))["message"].startswith(RECEIPT)
    [record] = contexts(api)
    assert record["language"] == language
    assert {c["type"] for c in record["chunks"]} == kinds


def test_caller_chunks_reach_the_builder_as_given(api, tmp_path):
    api.builder = Recorder(process_file_chunks={"file_path": "x", "message": "m"})
    given = [{"name": "f", "content": "x = 1"}]  # no summary: none is added
    assert api.index_file(AGENT, "nowhere/Thing.Java", given) == {"file_path": "x", "message": "m"}
    [(_, args, kwargs)] = api.builder.calls
    assert args == () and kwargs == {"agent_id": AGENT, "file_path": "nowhere/Thing.Java", "chunks": given,
                                      "language": "java"}
    assert kwargs["chunks"] is given and given == [{"name": "f", "content": "x = 1"}]
    # An empty list is not "no chunks": nothing is read or chunked, even for a missing file.
    empty = []
    api.reindex_file(AGENT, "missing.py", empty)
    assert api.builder.calls[-1][2]["chunks"] is empty and api.builder.calls[-1][2]["language"] == "python"


def test_empty_chunk_list_is_stored_for_real(api):
    assert api.index_file(AGENT, "src/gone.py", []) == {"file_path": "src/gone.py", "message": RECEIPT + "0"}


class FakeChunk:
    def __init__(self, d):
        self.d = d

    def to_dict(self):
        return dict(self.d)


@pytest.fixture
def fake_chunker(monkeypatch):
    """Scarvel replaced in its module: the facade imports it at each call."""
    state = types.SimpleNamespace(made=[], output=[])

    class Chunker:
        def chunk_file(self, text, path):
            state.made.append((text, path))
            return [FakeChunk(d) for d in state.output]

    class FakeScarvel:
        @staticmethod
        def get_chunker(language):
            state.made.append(language)
            return Chunker()

    monkeypatch.setattr(scarvel, "Scarvel", FakeScarvel)
    return state


def test_default_summaries_of_local_chunks(api, tmp_path, fake_chunker):
    fake_chunker.output = [
        {"name": "f", "summary": ""},
        {"summary": None},
        {"name": None},
        {"name": 7, "summary": "kept"},
        {"name": "g", "summary": 0},
    ]
    api.builder = Recorder(process_file_chunks=None)
    path = tmp_path / "m.rs"
    path.write_text("fn main() {}\n")
    assert api.index_file(AGENT, str(path)) is None  # none passes the map test
    chunks = api.builder.calls[0][2]["chunks"]
    assert [c["summary"] for c in chunks] == ["Code unit: f", "Code unit: unnamed", "Code unit: None", "kept",
                                             "Code unit: g"]
    assert fake_chunker.made[0] == "rust"


def test_text_is_read_as_the_host_reads_it(api, tmp_path, fake_chunker):
    raw = b"\xef\xbb\xbfa\r\nb\rc\n\xff\xfe d\r\r\n\xe2\x82"
    path = tmp_path / "t.txt"
    path.write_bytes(raw)
    api.builder = Recorder(process_file_chunks={})
    api.index_file(AGENT, str(path))
    with open(path, encoding="utf-8", errors="replace") as f:
        expected = f.read()
    assert fake_chunker.made[1] == (expected, str(path))
    assert expected.startswith("\ufeffa\nb\nc\n\ufffd\ufffd d\n\n")


def test_missing_file_answers_the_path_as_passed(api, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    api.builder = Recorder()
    for path in ["missing.py", "./a/../missing.py", "bad\0name.py", str(tmp_path / "gone.txt")]:
        assert api.index_file(AGENT, path) == {"status": "error",
                                               "message": "File not found for auto-chunking: " + path}
    assert api.builder.calls == []
    assert api.performance_profile(AGENT)["profile"]["indexing"]["count"] == 0


def test_nonregular_files_are_refused_like_missing_ones(api, tmp_path):
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    sock_path = tmp_path / "s.py"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(sock_path))
    try:
        api.builder = Recorder()
        for path in [str(fifo), str(sock_path), "/dev/null", "/dev/zero"]:
            assert api.index_file(AGENT, path) == {"status": "error",
                                                   "message": "File not found for auto-chunking: " + path}
        assert api.builder.calls == []
    finally:
        sock.close()


def test_chunking_failures_become_error_maps(api, tmp_path, fake_chunker, monkeypatch):
    api.builder = Recorder()
    assert api.index_file(AGENT, str(tmp_path)) == {
        "status": "error", "message": f"Auto-chunking failed: [Errno 21] Is a directory: '{tmp_path}'"}
    locked = tmp_path / "locked.py"
    locked.write_text("x = 1\n")
    if os.geteuid() != 0:
        locked.chmod(0)
        assert api.index_file(AGENT, str(locked))["message"] == (
            f"Auto-chunking failed: [Errno 13] Permission denied: '{locked}'")
        locked.chmod(0o600)
    fake_chunker.output = [{"name": "f"}]
    monkeypatch.setattr(FakeChunk, "to_dict", lambda self: 1 / 0)
    assert api.index_file(AGENT, str(locked)) == {"status": "error",
                                                  "message": "Auto-chunking failed: division by zero"}
    assert api.builder.calls == []
    assert api.performance_profile(AGENT)["profile"]["indexing"]["count"] == 0


def test_builder_failures_and_results(api, tmp_path):
    path = str(tmp_path / "x.py")
    api.builder = Recorder(process_file_chunks=lambda **kw: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        api.index_file(AGENT, path, [])
    assert api._perf_tracker["indexing"]["count"] == 0
    api.builder = Recorder(process_file_chunks=["not a map"])
    with pytest.raises(TypeError):
        api.index_file(AGENT, path, [])
    assert api._perf_tracker["indexing"]["count"] == 1  # recorded before the result test


def test_index_and_reindex_go_through_the_instance(api):
    seen = []
    api._ingest_file = lambda *args: seen.append(args) or {"ok": 1}
    assert api.index_file(AGENT, "p") == {"ok": 1} == api.reindex_file(AGENT, "p", [])
    assert seen == [(AGENT, "p", None), (AGENT, "p", [])]
    api._ingest_file = lambda *args: "text"
    with pytest.raises(TypeError):
        api.reindex_file(AGENT, "p")


def test_only_the_builder_call_is_timed(api, tmp_path, monkeypatch):
    import time

    recorded = []
    api._record_perf = lambda op, ms: recorded.append((op, ms))

    def slow(**kw):
        time.sleep(0.05)
        return {}

    api.builder = Recorder(process_file_chunks=slow)
    started = time.perf_counter()
    api.index_file(AGENT, "p.py", [])
    whole_ms = (time.perf_counter() - started) * 1000
    [(op, ms)] = recorded
    # In milliseconds: at least the builder's sleep, at most the whole call.
    assert op == "indexing" and type(ms) is float and 50 <= ms <= whole_ms
