"""Searches over a real coding context store and coding vector store, embedding through the loopback service."""

import gc
import random
import sys
import threading

import pytest

import corpus
from quembly_reference import Reference


@pytest.fixture
def stack(tmp_path, embed_service, quembly, capsys):
    from brivane_mcp.kelmora import embedding
    from brivane_mcp.kelmora_coding import drosk, nimbrel

    client = embedding.RemoteEmbeddingClient(api_url=embed_service.rest_url)
    root = str(tmp_path / "coding")
    store = drosk.CodingContextStore(root)
    vectors = nimbrel.Nimbrel(root, embedding_client=client)
    capsys.readouterr()
    q = quembly.Quembly(store, vectors)
    ref = Reference(store, vectors, concept_map=quembly.Quembly.CONCEPT_MAP,
                    synonym_map=quembly.Quembly.SYNONYM_MAP)
    return q, ref, store, vectors, client


def index(store, vectors, agent, rng, files=5):
    for f in range(files):
        chunks = [corpus.chunk(rng, k) for k in range(6)]
        for i, c in enumerate(chunks):
            c["hash_id"] = f"f{f}c{i}"
            vectors.add_vector(agent, c["hash_id"], c.get("summary") or c["content"] or "x")
        store.store_file_chunks(agent, f"src/mod{f}.py", chunks)


def test_search_matches_the_transcription(stack, embed_service):
    q, ref, store, vectors, client = stack
    assert q.embedding_client is client
    rng = random.Random(11)
    index(store, vectors, "agent-1", rng)
    cleaned = set()
    for _ in range(25):
        query = corpus.query(rng)
        top_k = rng.choice([3, 5, 10, 1000])
        got = q.search("agent-1", query, top_k=top_k)
        assert got == ref.search("agent-1", query, top_k=top_k)
        assert all(h["file_path"].startswith("src/mod") for h in got["results"])
        cleaned.add(got["query"])
    texts = {r.json()["inputs"] for r in embed_service.requests if r.method == "POST"}
    assert cleaned <= texts


def test_vector_scores_come_from_the_store(stack):
    q, ref, store, vectors, client = stack
    store.store_file_chunks("a", "src/x.py", [{"hash_id": "same", "name": "", "content": ""},
                                              {"hash_id": "other", "name": "", "content": ""}])
    vectors.add_vector("a", "same", "zzz yyy xxx")   # the query's own text: cosine 1.0
    vectors.add_vector("a", "other", "something else")
    hits = q._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)
    assert hits[0]["chunk"] == {"name": "", "content": ""} and hits[0]["score"] == 1.0
    assert hits == ref._hybrid_search_chunks("a", "zzz yyy xxx", 5, 1.0)


def test_agent_without_data_and_service_failure(stack, embed_service, warnings_of):
    q, ref, store, vectors, client = stack
    assert q.search("nobody", "find the cache")["results"] == []
    store.store_file_chunks("a", "src/x.py", [{"hash_id": "h", "type": "class", "name": "Cache"}])
    vectors.add_vector_raw("a", "h", [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0])
    embed_service.status = 500
    # The client answers a zero vector on a service failure: no warning, keyword score only.
    got = q.search("a", "cache classes")
    assert got["results"] and got == ref.search("a", "cache classes")
    assert warnings_of == []


def test_searches_while_the_vector_store_writes(stack):
    q, ref, store, vectors, client = stack
    rng = random.Random(5)
    index(store, vectors, "a", rng, files=3)
    dim = len(vectors._load_vectors("a")["f0c0"])
    stop = threading.Event()
    errors = []

    def writer():
        i = 0
        try:
            while not stop.is_set():
                i += 1
                vectors.add_vector_raw("a", f"f{i % 3}c{i % 6}", [rng.uniform(-1, 1) for _ in range(dim)])
                if i % 5 == 0:
                    vectors.delete_vector("a", f"f{i % 3}c{(i + 1) % 6}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        try:
            for _ in range(30):
                hits = q.search("a", "user cache line 45", top_k=50)["results"]
                # Kept hits score above 0.01 before rounding to three places.
                assert all(0.01 <= h["score"] <= 1.9 for h in hits)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join()
    stop.set()
    threads[0].join()
    assert errors == []


def test_references_return_to_their_baseline_after_kept_searches_and_a_dropped_store(tmp_path, embed_service,
                                                                                     quembly):
    # Kept searches hold the items of the vector lists (the vector store's
    # kept texts, the retriever's rows); dropping the stores and the retriever
    # gives every reference back: what is left is this test's own.
    from brivane_mcp.kelmora import embedding
    from brivane_mcp.kelmora_coding import drosk, nimbrel

    client = embedding.RemoteEmbeddingClient(api_url=embed_service.rest_url, cache_embeddings=False)
    root = str(tmp_path / "coding")
    store = drosk.CodingContextStore(root)
    vectors = nimbrel.Nimbrel(root, embedding_client=client)
    index(store, vectors, "agent-1", random.Random(5), files=3)
    store, vectors = drosk.CodingContextStore(root), nimbrel.Nimbrel(root, embedding_client=client)
    q = quembly.Quembly(store, vectors)
    for query in ("user cache", "rate limit", "user cache"):
        q.search("agent-1", query, top_k=5)
    items = [x for v in vectors._load_vectors("agent-1").values() for x in v]
    assert items
    del q, store, vectors
    gc.collect()
    assert {sys.getrefcount(x) for x in items} == {2}  # the list above and the call's argument
