"""Ingestion of a file's chunks, end to end and against recording stand-ins."""

import copy
import hashlib
import inspect
import json
import os

import pytest
from embed_service import vector_for
from ottrin_fakes import FakeClient, FakeStore, FakeVectors

from brivane_mcp.kelmora_coding import drosk, nimbrel

AGENT = "agent-1"


def content_hash(text):
    return hashlib.sha256(" ".join(text.split()).encode()).hexdigest()


def unit(values):
    n = sum(x * x for x in values) ** 0.5
    return [x / n for x in values]


def approx(v):
    return pytest.approx(v, rel=1e-6, abs=1e-7)


def subclass(cls):
    """A subclass that does nothing of its own: not the class itself."""
    return type("Sub" + cls.__name__, (cls,), {"__module__": cls.__module__})


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def text_of(Ottrin, c):
    """The embedding text the builder composes for a chunk."""
    return Ottrin(None, None, 1)._prepare_embedding_text(Ottrin._enrich_keywords(dict(c)))


def chunk(name, content, **extra):
    return {"name": name, "type": "function", "content": content, "summary": f"Code unit: {name}",
            "start_line": 1, "end_line": 2, **extra}


@pytest.fixture
def src(tmp_path):
    path = tmp_path / "src" / "mod.py"
    path.parent.mkdir()
    path.write_text("def a():\n    return 1\n")
    return str(path)


@pytest.fixture
def build(Ottrin, store, vectors):
    return Ottrin(store, vectors)


def stored_chunks(store, src):
    [record] = [r for r in store._load_agent_data(AGENT, "file_contexts") if r["file_path"] == os.path.normpath(src)]
    return record["chunks"]


def vectors_file(root):
    return read_json(os.path.join(root, "agents", AGENT, "vectors.json"))


# ---------------------------------------------------------------- end to end

def test_ingestion_end_to_end(build, store, vectors, root, src, embed_service):
    chunks = [chunk("a", "def a():\n    return 1"), chunk("b", "def b():  pass", hash_id="given"),
              chunk("c", "", vector=[9.0])]
    before = copy.deepcopy(chunks)

    receipt = build.process_file_chunks(AGENT, src, chunks, "python", "s1")

    assert receipt == {"file_path": os.path.normpath(src), "message": "File chunks stored. Count: 3"}
    assert chunks == before  # the caller's maps are untouched
    kept = stored_chunks(store, src)
    ha = content_hash("def a():\n    return 1")
    assert [c.get("hash_id") for c in kept] == [ha, "given", None]
    assert [c.get("embedding_id") for c in kept] == [ha, "given", None]
    assert all("vector" not in c and c["keywords"] for c in kept)
    assert kept[0]["keywords"] == build._enrich_keywords(dict(before[0]))["keywords"]

    # One request per text; the vectors are the service's for each embedding text.
    texts = [build._prepare_embedding_text(c) for c in kept]
    assert sorted(r.json()["inputs"] for r in embed_service.requests) == sorted(texts)
    on_disk = vectors_file(root)
    assert list(on_disk) == [ha, "given"]  # the hashless chunk's vector is dropped
    assert on_disk[ha] == approx(unit(vector_for(texts[0])))
    assert on_disk["given"] == approx(unit(vector_for(texts[1])))

    registry = read_json(os.path.join(root, "chunks.json"))
    assert list(registry) == [ha, "given"]
    assert registry[ha] == kept[0] and "vector" not in registry["given"]


def test_stored_vectors_are_reused_and_zero_vectors_embedded_again(build, vectors, root, src, embed_service):
    chunks = [chunk("a", "x = 1"), chunk("b", "y = 2")]
    build.process_file_chunks(AGENT, src, chunks)
    assert len(embed_service.requests) == 2

    embed_service.reset()
    build.process_file_chunks(AGENT, src, chunks)
    assert embed_service.requests == []  # every chunk had its vector

    # A vector left all zeros by a failed service call is not reused.
    hb = content_hash("y = 2")
    vectors.add_vector_raw(AGENT, hb, [0.0] * 8)
    build.process_file_chunks(AGENT, src, chunks)
    assert len(embed_service.requests) == 1
    assert vectors_file(root)[hb] == approx(unit(vector_for(embed_service.requests[0].json()["inputs"])))


def test_hash_collapses_white_space_as_str_split(Ottrin, src):
    vec = FakeVectors(FakeClient())
    st = FakeStore()
    variants = ["  def f(x):\n\treturn x  \r\n", "def f(x):\x1creturn x", "def f(x):\xa0return\u3000x",
                "def\u2028f(x):\u0085return x"]
    Ottrin(st, vec).process_file_chunks(AGENT, src, [{"content": c} for c in variants + ["def f(x):\u200breturn x"]])
    got = [c["hash_id"] for c in st.calls[-1][1]["chunks"]]
    expected = hashlib.sha256(b"def f(x): return x").hexdigest()
    assert got[:4] == [expected] * 4
    assert got[4] == content_hash("def f(x):\u200breturn x") != expected  # U+200B is no white space


# ---------------------------------------------------------------- the batch

def test_one_batch_in_queue_order_with_zip_pairing(Ottrin, src):
    vec = FakeVectors(stored={"h2": [0.25]})
    client = FakeClient(lambda texts: [[1.0], [2.0], [3.0], [4.0]])  # one surplus vector
    st = FakeStore()
    chunks = [{"hash_id": "h1", "name": "one"}, {"hash_id": "h2", "name": "two"}, {"name": "three"},
              {"hash_id": "h4", "name": "four"}]
    Ottrin(st, vec, client).process_file_chunks(AGENT, src, chunks)
    assert client.batches == [[text_of(Ottrin, chunks[i]) for i in (0, 2, 3)]]
    assert [c for c in vec.calls if c[0] == "add_vector_raw"] == [
        ("add_vector_raw", AGENT, "h1", [1.0]), ("add_vector_raw", AGENT, "h4", [3.0])]


def test_short_batch_leaves_the_last_chunks_without_vectors(Ottrin, src, log):
    vec = FakeVectors()
    client = FakeClient(lambda texts: [[7.0]])
    Ottrin(FakeStore(), vec, client).process_file_chunks(AGENT, src, [{"hash_id": "a", "name": "a"},
                                                                      {"hash_id": "b", "name": "b"}])
    assert vec.stored == {"a": [7.0]}
    assert log.records == []


@pytest.mark.parametrize("answer, message", [
    (RuntimeError("service down"), "Batch embedding failed: service down"),
    (lambda texts: [[1.0], 5], "Batch embedding failed: Argument 'vector' has incorrect type (expected list, got int)"),
    (lambda texts: None, "Batch embedding failed: 'NoneType' object is not iterable"),
])
@pytest.mark.parametrize("exact", [True, False], ids=["own-stores", "other-stores"])
def test_failing_batch_is_logged_and_the_chunks_still_stored(Ottrin, root, src, log, answer, message, exact):
    st = drosk.CodingContextStore(root) if exact else subclass(drosk.CodingContextStore)(root)
    vec = nimbrel.Nimbrel(root, FakeClient()) if exact else subclass(nimbrel.Nimbrel)(root, FakeClient())
    client = FakeClient(answer)
    chunks = [chunk("a", "a = 1"), chunk("b", "b = 2")]
    receipt = Ottrin(st, vec, client).process_file_chunks(AGENT, src, chunks)
    assert receipt["message"] == "File chunks stored. Count: 2"
    assert [(r.levelname, r.getMessage()) for r in log.records] == [("ERROR", message)]
    # Vectors stored before the error stay; the rest wait for a later ingestion.
    stored = vec._load_vectors(AGENT)
    assert list(stored) == ([content_hash("a = 1")] if "'vector'" in message else [])
    assert [c["embedding_id"] for c in stored_chunks(st, src)] == [content_hash("a = 1"), content_hash("b = 2")]
    assert list(st._load_chunks()) == [content_hash("a = 1"), content_hash("b = 2")]


@pytest.mark.parametrize("exact", [True, False], ids=["own-stores", "other-stores"])
def test_a_vector_file_that_cannot_be_locked_is_a_batch_failure(Ottrin, root, src, log, exact):
    # The vector store's lock file is a folder: the store's file error reaches
    # the log as the host's OSError, with its path.
    st = drosk.CodingContextStore(root) if exact else subclass(drosk.CodingContextStore)(root)
    vec = nimbrel.Nimbrel(root, FakeClient()) if exact else subclass(nimbrel.Nimbrel)(root, FakeClient())
    lock = os.path.join(root, "agents", AGENT, ".vectors.lock")
    os.makedirs(lock)
    receipt = Ottrin(st, vec, FakeClient()).process_file_chunks(AGENT, src, [chunk("a", "a = 1")])
    assert receipt["message"] == "File chunks stored. Count: 1"
    assert [r.getMessage() for r in log.records] == [
        f"Batch embedding failed: [Errno 21] Lock file is a folder, not a regular file: '{lock}'"]


def test_missing_client_is_a_batch_failure(Ottrin, store, src, log):
    b = Ottrin(store, FakeVectors(embedding_client=None))
    assert b.embedding_client is None
    b.process_file_chunks(AGENT, src, [chunk("a", "a = 1")])
    assert log.messages == ["Batch embedding failed: 'NoneType' object has no attribute 'embed_batch'"]


def test_interrupts_are_not_swallowed(Ottrin, src):
    st = FakeStore()
    with pytest.raises(KeyboardInterrupt):
        Ottrin(st, FakeVectors(), FakeClient(KeyboardInterrupt())).process_file_chunks(AGENT, src, [{"name": "a"}])
    assert st.calls == []


# ---------------------------------------------------------------- chunks

def test_chunk_cases_against_recording_stand_ins(Ottrin, src):
    vec = FakeVectors(stored={"old": [0.5, 0.5], "zero": [0.0, -0.0], "empty": []})
    st = FakeStore()
    client = FakeClient()
    chunks = [
        {"name": "nothing"},                                  # no hash, no content: embedded, not kept
        {"hash_id": "old", "name": "known", "vector": [1]},   # reused; its own vector dropped
        {"hash_id": "zero", "name": "zeros"},                 # an all-zero vector is embedded again,
        {"hash_id": "empty", "name": "empty"},                # and so is an empty one
        {"hash_id": "dup", "name": "first"},                  # same hash twice: both embedded,
        {"hash_id": "dup", "name": "second"},                 # the later vector stays, the first map registered
        {"hash_id": "", "content": "   "},                    # white space is content: hashed, embedded
        {},                                                   # nothing at all: no text, nothing queued
    ]
    before = copy.deepcopy(chunks)
    Ottrin(st, vec, client).process_file_chunks(AGENT, src, chunks)
    assert chunks == before
    assert client.batches == [[text_of(Ottrin, chunks[i]) for i in (0, 2, 3, 4, 5, 6)]]
    assert [c[2] for c in vec.calls if c[0] == "get_vector"] == ["old", "zero", "empty", "dup", "dup",
                                                                 content_hash("   ")]
    assert vec.stored == {"old": [0.5, 0.5], "zero": [2.0, 0.5], "empty": [3.0, 0.5], "dup": [5.0, 0.5],
                          content_hash("   "): [6.0, 0.5]}
    registered = [c[1] for c in st.calls if c[0] == "cache_chunk"]
    assert [(c["hash_id"], c.get("name")) for c in registered] == [
        ("old", "known"), ("zero", "zeros"), ("empty", "empty"), ("dup", "first"), ("dup", "second"),
        (content_hash("   "), None)]
    [(_, kwargs)] = [c for c in st.calls if c[0] == "store_file_chunks"]
    assert kwargs["agent_id"] == AGENT and kwargs["file_path"] == src
    assert (kwargs["language"], kwargs["session_id"]) == ("auto", "")
    assert kwargs["chunks"][0] == {"name": "nothing", "keywords": ["nothing"]}
    assert kwargs["chunks"][1] == {"hash_id": "old", "name": "known", "keywords": ["known"], "embedding_id": "old"}
    assert kwargs["chunks"][7] == {"keywords": []}
    assert registered == [kwargs["chunks"][i] for i in (1, 2, 3, 4, 5, 6)]


def test_empty_chunk_list(Ottrin, store, vectors, root, src, embed_service):
    receipt = Ottrin(store, vectors).process_file_chunks(AGENT, src, [])
    assert receipt == {"file_path": os.path.normpath(src), "message": "File chunks stored. Count: 0"}
    assert embed_service.requests == []
    assert store._load_chunks() == {}
    assert not os.path.exists(os.path.join(root, "agents", AGENT, "vectors.json"))


@pytest.mark.parametrize("receipt, ok", [(None, True), ({"x": 1}, True), ([1], False), ("done", False)])
def test_receipt_is_returned_as_it_came(Ottrin, src, receipt, ok):
    b = Ottrin(FakeStore(receipt), FakeVectors(), FakeClient())
    if ok:
        assert b.process_file_chunks(AGENT, src, []) is receipt
    else:
        with pytest.raises(TypeError):
            b.process_file_chunks(AGENT, src, [])


@pytest.mark.parametrize("args, name", [
    ((1, "f", [], "auto", ""), "agent_id"),
    ((AGENT, None, [], "auto", ""), "file_path"),
    ((AGENT, "f", ({"name": "a"},), "auto", ""), "chunks"),
    ((AGENT, "f", [{"name": "a"}], None, ""), "language"),
    ((AGENT, "f", [{"name": "a"}], "auto", b""), "session_id"),
    ((type("S", (str,), {})(AGENT), "f", [], "auto", ""), "agent_id"),
])
def test_argument_errors_come_before_any_call(Ottrin, args, name):
    vec, st, client = FakeVectors(), FakeStore(), FakeClient()
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
        Ottrin(st, vec, client).process_file_chunks(*args)
    assert (vec.calls, st.calls, client.batches) == ([], [], [])


@pytest.mark.parametrize("bad", [["not a map"], [{"content": 5}], [{"keywords": [1]}], [{"hash_id": 5}]])
def test_errors_while_preparing_write_nothing(Ottrin, root, src, bad):
    st, vec = drosk.CodingContextStore(root), nimbrel.Nimbrel(root, FakeClient())
    before = sorted(os.walk(root))
    with pytest.raises(TypeError):
        Ottrin(st, vec).process_file_chunks(AGENT, src, [chunk("ok", "ok = 1")] + bad)
    assert sorted(os.walk(root)) == before
    assert vec.embedding_client.batches == []


# ---------------------------------------------------------------- the bulk road

# Members that hold the moment or a random id of a record.
VOLATILE = {"created_at", "last_accessed_at", "file_modified_at", "id", "compact_skeleton"}


def scrub(value):
    if isinstance(value, dict):
        return {k: scrub(v) for k, v in value.items() if k not in VOLATILE}
    if isinstance(value, list):
        return [scrub(v) for v in value]
    return value


def run_both(Ottrin, tmp_path, chunk_lists, stored=None):
    """Ingests the same calls with the own classes and with subclasses of them."""
    out = []
    for exact in (True, False):
        root = str(tmp_path / ("own" if exact else "other"))
        S = drosk.CodingContextStore if exact else subclass(drosk.CodingContextStore)
        N = nimbrel.Nimbrel if exact else subclass(nimbrel.Nimbrel)
        st, vec = S(root), N(root, FakeClient())
        for h, v in (stored or {}).items():
            vec.add_vector_raw(AGENT, h, v)
        src = tmp_path / "mod.py"
        src.write_text("x = 1\n")
        b = Ottrin(st, vec)
        receipts = [b.process_file_chunks(AGENT, str(src), cl) for cl in chunk_lists]
        files = {}
        for dirpath, _, names in os.walk(root):
            for n in names:
                p = os.path.join(dirpath, n)
                if n.endswith(".json"):
                    files[os.path.relpath(p, root)] = scrub(read_json(p))
        out.append((receipts, files, vec.embedding_client.batches))
    return out


def test_own_stores_give_the_files_of_per_chunk_calls(Ottrin, tmp_path):
    first = [chunk("a", "a = 1"), chunk("b", "b = 2"), {"hash_id": "a" * 64, "name": "dup"}, {"name": "n"},
             chunk("z", "z = 0")]
    second = [chunk("c", "c = 3"), chunk("a", "a = 1", summary="other map, same hash")]
    own, other = run_both(Ottrin, tmp_path, [first, second], stored={content_hash("z = 0"): [0.0, 0.0]})
    assert own == other
    assert sorted(own[1]) == ["agents/agent-1/coding_sessions.json", "agents/agent-1/file_contexts.json",
                              "agents/agent-1/settings.json", "agents/agent-1/vectors.json", "chunks.json",
                              "config.json", "index/global_index.json"]


def test_shadowed_operations_are_honoured(Ottrin, store, root, src):
    seen = []
    store.cache_chunk = seen.append  # an instance attribute takes the place of the class's operation
    vec = nimbrel.Nimbrel(root, FakeClient())
    Ottrin(store, vec).process_file_chunks(AGENT, src, [chunk("a", "a = 1")])
    assert [c["hash_id"] for c in seen] == [content_hash("a = 1")]
    assert store._load_chunks() == {}


# ---------------------------------------------------------------- the class and the module

def test_constructor_takes_the_vector_stores_client_unless_given(Ottrin, store, vectors, client):
    b = Ottrin(store, vectors)
    assert (b.store, b.yarbow, b.embedding_client) == (store, vectors, client)
    other = FakeClient()
    assert Ottrin(store, vectors, other).embedding_client is other
    assert Ottrin(store, vectors, embedding_client=None).embedding_client is client
    with pytest.raises(AttributeError):
        Ottrin(store, None)


def test_module_surface(ottrin, Ottrin):
    from brivane_mcp.kelmora import embedding
    from brivane_mcp.kelmora_coding import models
    assert ottrin.logger.name == "brivane_mcp.kelmora_coding.ottrin"
    assert (ottrin.CodeChunk, ottrin.RemoteEmbeddingClient, ottrin.CodingContextStore, ottrin.Nimbrel) == (
        models.CodeChunk, embedding.RemoteEmbeddingClient, drosk.CodingContextStore, nimbrel.Nimbrel)
    # help() shows each signature as its heading, and the docstring after it.
    assert inspect.signature(Ottrin.process_file_chunks).format(quote_annotation_strings=False) == (
        "(self, agent_id: str, file_path: str, chunks: list, language: str = 'auto', session_id: str = '') -> dict")
    assert inspect.signature(Ottrin.__init__).format(quote_annotation_strings=False) == "(self, store, yarbow, embedding_client=None) -> None"
    for name in ("process_file_chunks", "__init__", "_enrich_keywords", "_prepare_embedding_text", "_generate_qa_hints"):
        doc = getattr(Ottrin, name).__doc__
        assert doc and not doc.startswith(name + "("), name
