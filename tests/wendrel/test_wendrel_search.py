"""Searches with vectors: through the memory vector store, against the loopback
embedding service."""

import json
import os

import pytest

# Texts about tea share one direction, texts about coffee another.
TOPICS = [("tea", [1.0, 0.0, 0.0, 0.0]), ("infusion", [1.0, 0.0, 0.0, 0.0]), ("coffee", [0.0, 1.0, 0.0, 0.0])]


def topic_vector(text):
    for word, vector in TOPICS:
        if word in text.lower():
            return vector
    return [0.0, 0.0, 1.0, 0.0]


@pytest.fixture
def vstore(wd, root, vector_env):
    vector_env.call_reply = topic_vector
    return wd.LocalWendrel(root_path=root, enable_vectors=True)


def test_memories_get_vectors_and_lose_them(vstore, root):
    assert vstore.enable_vectors is True
    keep = vstore.add_memory(agent_id="a", content="c", lossless_restatement="Green tea in the morning")
    gone = vstore.add_memory(agent_id="a", content="Coffee after lunch")
    with open(os.path.join(root, "agents", "a", "vectors.json"), encoding="utf-8") as fh:
        vectors = json.load(fh)
    assert set(vectors) == {keep, gone} and vectors[keep][:2] == [1.0, 0.0]
    assert vstore.delete_memory("a", gone[:8]) is True
    stats = vstore.get_vector_stats("a")
    assert (stats["agent_id"], stats["vector_count"]) == ("a", 1)


def test_hybrid_search(vstore):
    tea = vstore.add_memory(agent_id="a", content="Green tea in the morning", topic="drinks")
    coffee = vstore.add_memory(agent_id="a", content="Coffee after lunch")
    vstore.add_memory(agent_id="a", content="The cat sleeps")
    vstore.add_memory(agent_id="other", content="tea for somebody else")

    hits = vstore.hybrid_search_memory("a", "tea", top_k=3)
    assert hits[0]["id"] == tea
    top = hits[0]
    assert (top["semantic_score"], top["keyword_score"]) == (1.0, 1.0) and top["hybrid_score"] > 0
    assert top["score"] == top["hybrid_score"]
    assert all({"hybrid_score", "semantic_score", "keyword_score", "score"} <= set(h) for h in hits)

    # No word in common: found by meaning alone.
    hits = vstore.hybrid_search_memory("a", "an infusion", top_k=1)
    assert [(h["id"], h["keyword_score"], h["semantic_score"]) for h in hits] == [(tea, 0.0, 1.0)]
    assert [h["id"] for h in vstore.hybrid_search_memory("a", "coffee", top_k=1)] == [coffee]

    keyword = vstore.search_memory("a", "green tea", 3)
    assert keyword[0]["id"] == tea and keyword[0]["score"] == keyword[0]["keyword_score"] > 0
