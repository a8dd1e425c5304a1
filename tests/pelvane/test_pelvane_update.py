"""delta_update and invalidate_cache over a real store and vector store."""

import hashlib
import json
import os

import pytest
from pelvane_fakes import Recorder

AGENT = "agent-1"
THREE = "def a():\n    return 1\n\n\ndef b():\n    return 2\n\n\ndef c():\n    return 3\n"


def chunk_hash(text):
    return hashlib.sha256(" ".join(text.split()).encode()).hexdigest()


def hashes_of(api, path, agent=AGENT):
    for rec in api.store._load_agent_data(agent, "file_contexts"):
        if rec["file_path"] == os.path.normpath(path):
            return {c["hash_id"] for c in rec["chunks"] if c.get("hash_id")}
    return None


def vectors(api, agent=AGENT):
    return set(api.yarbow._load_vectors(agent))


def posts(svc):
    return [r for r in svc.requests if r.method == "POST"]


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "pkg" / "mod.py"
    path.parent.mkdir()
    path.write_text(THREE)
    return path


def test_new_unchanged_and_edited_file(api, src, embed_service):
    got = api.delta_update(AGENT, str(src))
    n = len(hashes_of(api, src))
    assert got == {"status": "delta_applied", "file_path": str(src), "chunks_added": n, "chunks_removed": 0,
                   "chunks_unchanged": 0, "total_chunks": n}
    assert n == 6 and vectors(api) == hashes_of(api, src)  # a function and its body block each

    embed_service.reset()
    got = api.delta_update(AGENT, str(src))
    assert (got["chunks_added"], got["chunks_removed"], got["chunks_unchanged"]) == (0, 0, 6)
    assert posts(embed_service) == []  # nothing embedded again

    old = hashes_of(api, src)
    src.write_text(THREE.replace("return 2", "return 22"))
    got = api.delta_update(AGENT, str(src))
    assert (got["chunks_added"], got["chunks_removed"], got["chunks_unchanged"]) == (2, 2, 4)
    new = hashes_of(api, src)
    assert len(posts(embed_service)) == 2 and len(old - new) == 2
    assert vectors(api) == new and not (old - new) & vectors(api)


def test_emptied_file_and_redundant_path(api, src):
    api.index_file(AGENT, str(src))
    src.write_text("")
    redundant = str(src.parent) + "//./sub/../" + src.name
    got = api.delta_update(AGENT, redundant)
    # The whole-file fallback: one chunk of empty content, whose hash the chunker gives.
    assert got["file_path"] == str(src) and got["total_chunks"] == 1 and got["chunks_added"] == 1
    assert got["chunks_removed"] == 6 and got["chunks_unchanged"] == 0
    assert len(api.store._load_agent_data(AGENT, "file_contexts")) == 1


def test_duplicate_chunks_count_once(api, tmp_path):
    path = tmp_path / "dup.py"
    body = "def same():\n    return 1\n"
    path.write_text(body + "\n\n" + body)
    got = api.delta_update(AGENT, str(path))
    assert got["total_chunks"] == 4 and got["chunks_added"] == 2  # each twin pair counts once


def test_a_hash_shared_with_another_file_keeps_its_vector(api, tmp_path, src):
    twin = tmp_path / "twin.py"
    twin.write_text("def a():\n    return 1\n")
    api.index_file(AGENT, str(src))
    api.index_file(AGENT, str(twin))
    shared = hashes_of(api, twin)
    assert len(shared) == 2 and shared <= hashes_of(api, src)
    src.write_text("def z():\n    return 0\n")
    got = api.delta_update(AGENT, str(src))
    assert got["chunks_removed"] == 6
    assert shared <= vectors(api)  # still carried by twin.py
    assert vectors(api) == hashes_of(api, src) | shared


def test_store_is_written_before_vectors_go(api, src):
    api.index_file(AGENT, str(src))
    src.write_text("x = 1\n")
    order = []
    real_builder, real_vectors = api.builder, api.yarbow
    api.builder = Recorder(process_file_chunks=lambda **kw: order.append("store") or real_builder.process_file_chunks(**kw))
    api.yarbow = Recorder(delete_vectors=lambda a, h: order.append(("vectors", sorted(h))))
    api.delta_update(AGENT, str(src))
    assert order[0] == "store" and order[1][0] == "vectors" and len(order[1][1]) == 6
    del real_vectors


@pytest.mark.parametrize("kind", ["missing", "fifo", "nul"])
def test_file_not_found(api, tmp_path, kind):
    path = str(tmp_path / "a" / ".." / "gone.py")
    if kind == "fifo":
        os.mkfifo(tmp_path / "gone.py")
    if kind == "nul":
        path = "x\0y"
    api.builder = Recorder()
    got = api.delta_update(AGENT, path)
    assert got == {"status": "error", "message": "File not found: " + os.path.normpath(path)}
    assert api.builder.calls == []


def test_chunking_failed_changes_nothing(api, tmp_path, src):
    api.index_file(AGENT, str(src))
    before = (hashes_of(api, src), vectors(api))
    folder = tmp_path / "pkg"
    got = api.delta_update(AGENT, str(folder))
    assert got == {"status": "error", "message": f"Chunking failed: [Errno 21] Is a directory: '{folder}'"}
    assert (hashes_of(api, src), vectors(api)) == before


def test_hash_filled_only_where_missing(api, tmp_path, monkeypatch):
    from brivane_mcp.kelmora_coding import scarvel

    class Chunk:
        def __init__(self, d):
            self.d = d

        def to_dict(self):
            return dict(self.d)

    class Fake:
        @staticmethod
        def get_chunker(language):
            return Fake()

        def chunk_file(self, text, path):
            return [Chunk({"name": "a", "content": "x  =\n1", "hash_id": ""}),
                    Chunk({"name": "b", "content": "y = 2", "hash_id": "given"}),
                    Chunk({"name": "c", "content": ""})]

    monkeypatch.setattr(scarvel, "Scarvel", Fake)
    seen = []
    api.builder = Recorder(process_file_chunks=lambda **kw: seen.append(kw))
    path = tmp_path / "f.txt"
    path.write_text("whatever")
    got = api.delta_update(AGENT, str(path))
    assert got["chunks_added"] == 2 and got["total_chunks"] == 3
    chunks = seen[0]["chunks"]
    assert [c.get("hash_id") for c in chunks] == [chunk_hash("x = 1"), "given", None]
    assert [c["summary"] for c in chunks] == ["Code unit: a", "Code unit: b", "Code unit: c"]
    assert seen[0]["language"] == "other" and seen[0]["file_path"] == str(path)


# ---------------------------------------------------------------- invalidate_cache


def test_scope_file(api, src, tmp_path):
    api.index_file(AGENT, str(src))
    n = len(hashes_of(api, src))
    got = api.invalidate_cache(AGENT, str(src))
    assert got == {"status": "invalidated", "scope": "file", "file_path": str(src), "vectors_cleaned": n}
    assert hashes_of(api, src) is None and vectors(api) == set()
    api.yarbow = Recorder()
    assert api.invalidate_cache(AGENT, "./never.py", "file") == {
        "status": "not_found", "scope": "file", "file_path": "./never.py", "vectors_cleaned": 0}
    assert api.yarbow.calls == []


def test_scope_stale(api, src, tmp_path):
    other = tmp_path / "keep.py"
    other.write_text("def a():\n    return 1\n")  # shares a chunk with src
    api.index_file(AGENT, str(src))
    api.index_file(AGENT, str(other))
    real = api.yarbow
    api.yarbow = Recorder()
    assert api.invalidate_cache(AGENT, scope="stale") == {
        "status": "invalidated", "scope": "stale", "invalidated": 0, "files": [], "vectors_cleaned": 0}
    assert api.yarbow.calls == []
    api.yarbow = real
    src.write_text("changed = True\n")
    got = api.invalidate_cache(AGENT, None, "stale")
    assert got == {"status": "invalidated", "scope": "stale", "invalidated": 1, "files": [str(src)],
                   "vectors_cleaned": 4}  # the two hashes keep.py also holds are spared
    assert vectors(api) == hashes_of(api, other)


def test_scope_all(api, src, tmp_path, root):
    other = tmp_path / "other.py"
    other.write_text("class K:\n    pass\n")
    api.index_file(AGENT, str(src))
    api.index_file(AGENT, str(other))
    api.index_file("agent-2", str(other))
    n = len(hashes_of(api, src)) + len(hashes_of(api, other))
    got = api.invalidate_cache(AGENT, "ignored.py", "all")
    assert got == {"status": "invalidated", "scope": "all", "invalidated": 2, "vectors_cleaned": n}
    assert api.store._load_agent_data(AGENT, "file_contexts") == [] and vectors(api) == set()
    with open(os.path.join(root, "index", "global_index.json"), encoding="utf-8") as f:
        index = json.load(f)
    paths = {p for ps in index.values() for p in ps}
    assert str(src) not in paths and str(other) not in paths  # keyed by path: agent-2's entry goes too
    assert api.store._global_index == index
    assert vectors(api, "agent-2") == hashes_of(api, other, "agent-2")
    # An agent without records: its list is still rewritten empty.
    assert api.invalidate_cache("nobody", scope="all") == {
        "status": "invalidated", "scope": "all", "invalidated": 0, "vectors_cleaned": 0}


@pytest.mark.parametrize("file_path, scope", [(None, "file"), ("", "file"), ("a.py", "ALL"), ("a.py", "files")])
def test_invalid_scope(api, file_path, scope):
    api.store = api.yarbow = Recorder()
    assert api.invalidate_cache(AGENT, file_path, scope) == {
        "status": "error", "message": f"Invalid scope '{scope}'. Use 'file', 'stale', or 'all'."}
    assert api.store.calls == []


def test_documentation_texts(pelvane):
    assert pelvane.Pelvane.delta_update.__doc__ == (
        "Incrementally re-index a file, only processing changed chunks.\n"
        "Compares old vs new chunks by hash_id, skips unchanged, removes stale.")
    assert pelvane.Pelvane.invalidate_cache.__doc__ == (
        "Explicitly invalidate cache entries. scope: 'file', 'stale', or 'all'.")
