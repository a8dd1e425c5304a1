"""End to end over the real memory vector store and the loopback embedding service."""

import os
from datetime import datetime, timedelta

import pytest

from brivane_mcp.kelmora import embedding as _embedding
from brivane_mcp.kelmora import yarbow as _yarbow

from brembel_ref import RefRetriever


@pytest.fixture
def store(tmp_path, embed_service, capsys):
    client = _embedding.RemoteEmbeddingClient(api_url=embed_service.rest_url)
    s = _yarbow.LocalYarbow(str(tmp_path / "root"), embedding_client=client)
    capsys.readouterr()
    return s


def memories(now=None):
    now = now or datetime.now()
    topics = ["budget review", "lisbon trip", "coffee order", "deadline for the api", "team offsite",
              "garden plans", "api key rotation", "budget deadline", "book club", "tax forms"]
    out = []
    for i in range(40):
        topic = topics[i % len(topics)]
        out.append({
            "id": f"mem-{i:03d}",
            "content": f"Note {i} about the {topic}",
            "keywords": topic.split(),
            "persons": [["Orla"], ["Mara", "Orla"], [], None][i % 4],
            "created_at": (now - timedelta(days=i % 12)).isoformat() if i % 5 else "",
            "timestamp": "2020-01-01T00:00:00Z" if i % 10 == 0 else None,
        })
    return out


QUERIES = [
    ("what did Orla say about the budget", None),
    ("lisbon trip notes from last week", None),
    ("api key rotation and the deadline", True),
    ("coffee", True),
    ("Mara, Orla and the team offsite yesterday", True),
]


@pytest.mark.parametrize("query,reflect", QUERIES)
def test_retrieve_over_the_real_store(bm, store, query, reflect, capsys):
    mems = memories()
    config = bm.RetrievalConfig(final_top_k=4, enable_reflection=bool(reflect))
    got = bm.Brembel(store, config).retrieve("agent-1", query, mems)
    want = RefRetriever(store, config).retrieve("agent-1", query, mems)
    assert got == want and 0 < len(got) <= 4
    assert all("hybrid_score" in h and "semantic_score" in h and "keyword_score" in h for h in got)
    assert [h["hybrid_score"] for h in got] == sorted((h["hybrid_score"] for h in got), reverse=True)
    # The store embedded and kept every entry's vector on the way.
    assert os.path.isfile(os.path.join(str(store.root_path), "agents", "agent-1", "vectors.json"))
    capsys.readouterr()


def test_time_window_over_the_real_store(bm, store, capsys):
    # One clock reading dates the entries and is the day the window must hold;
    # a run that crosses midnight (the retriever then reads the next day) is
    # made again on the new day.
    for _ in range(2):
        now = datetime.now()
        mems = memories(now)
        out = bm.Brembel(store, bm.RetrievalConfig())._retrieve_with_reflection(
            "agent-1", "q", mems, [], {"keywords": ["budget"]}, 50)
        today = bm.Brembel(store, bm.RetrievalConfig()).retrieve("agent-1", "budget notes from today", mems, 20)
        if datetime.now().date() == now.date():
            break
    assert out
    start = now.date()
    dated = [h for h in today if h["created_at"] or h["timestamp"]]
    assert dated and len(dated) < len(today)  # undated hits stay too
    for h in dated:
        ts = h["created_at"] or h["timestamp"]
        assert datetime.fromisoformat(ts.replace("Z", "+00:00")).date() == start
    capsys.readouterr()


def test_pass_through_searches_over_the_real_store(bm, store, capsys):
    mems = memories()
    r = bm.Brembel(store, bm.RetrievalConfig())
    assert r.search_semantic_only("agent-1", "budget", mems) == store.semantic_search("agent-1", "budget", mems, 5)
    assert r.search_keyword_only("budget", mems, 3) == store.keyword_search("budget", mems, 3)
    capsys.readouterr()
