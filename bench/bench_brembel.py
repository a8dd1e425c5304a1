"""Memory retrieval over many memories: the retriever against a Python transcription.

For 1,000 and 10,000 memories with stored vectors of dimension 768 (the
loopback test embedding service answering at once; query vectors come from
the client's cache after the first round), `retrieve` with top_k 5 over a
fixed set of queries naming persons and time words, with reflection off and
on, through:

- `Brembel.retrieve` (this module);
- the same rules written out in Python (tests/brembel/brembel_ref.py), calling
  the same `LocalYarbow` with the same arguments.

Both must return the same hits.  Printed per size and reflection setting:
retrievals per second of each, their ratio, and the share of each one's time
spent inside the vector store's hybrid search (measured through a timing
proxy that forwards every call), and the retriever's own work measured alone
(the store's answers recorded once and replayed as fresh copies).

    tools/dev me brembel,yarbow,embedding
    tools/env bash -c 'PYTHONPATH=build/dev-me/pkg python3 bench/bench_brembel.py [N ...]'
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import gc  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from datetime import datetime, timedelta  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "brembel"))
from bench_util import run_sizes  # noqa: E402
from brembel_ref import RefRetriever  # noqa: E402
from embed_service import vector_for  # noqa: E402

from brivane_mcp.kelmora import brembel, embedding, yarbow  # noqa: E402

DIM = 768
PERSONS = ["Orla", "Mara", "Jonas", "Ines", "Tomas", "Lena"]
TOPICS = ["budget review", "lisbon trip", "coffee order", "api deadline", "team offsite", "garden plans",
          "key rotation", "book club", "tax forms", "release notes", "hiring plan", "kitchen repair"]
QUERIES = [
    "what did Orla say about the budget review last week",
    "lisbon trip plans with Mara",
    "api deadline from yesterday",
    "coffee order",
    "Jonas and Ines on the team offsite this month",
    "recent notes on key rotation",
    "which tax forms did Tomas mention today",
    "release notes and hiring plan",
]


class ServiceRows:
    """Builds the vector file: the service's vectors, computed in process."""

    dimension = DIM

    def embed(self, text):
        return embedding.create_vector(vector_for(text, DIM))


class Timed:
    """Forwards the store's searches and adds up the time spent in them."""

    def __init__(self, store):
        self.store = store
        self.spent = 0.0

    def hybrid_search(self, **kw):
        t0 = time.perf_counter()
        try:
            return self.store.hybrid_search(**kw)
        finally:
            self.spent += time.perf_counter() - t0


class Replay:
    """Records the store's answers, then replays them (fresh copies) at once."""

    def __init__(self, store):
        self.store = store
        self.answers = {}

    def hybrid_search(self, **kw):
        key = (kw["query"], kw["top_k"])
        if key not in self.answers:
            self.answers[key] = self.store.hybrid_search(**kw)
        return [dict(h) for h in self.answers[key]]


def make_memories(n):
    rng = random.Random(n)
    now = datetime.now()
    out = []
    for i in range(n):
        topic = rng.choice(TOPICS)
        persons = rng.sample(PERSONS, rng.randint(0, 2))
        out.append({
            "id": f"mem_{i:06d}",
            "content": f"{' and '.join(persons) or 'Someone'} talked about the {topic} (note {i})",
            "keywords": topic.split(),
            "persons": persons,
            "topic": topic,
            "created_at": (now - timedelta(days=rng.randint(0, 60), minutes=rng.randint(0, 1440))).isoformat(),
            "importance": 0.5,
        })
    return out


def run(retriever, memories, reflect, rounds):
    t0 = time.perf_counter()
    out = None
    for _ in range(rounds):
        out = [retriever.retrieve("agent", q, memories, 5, reflect) for q in QUERIES]
    return (time.perf_counter() - t0) / (rounds * len(QUERIES)), out


def bench(n, svc, tmp):
    memories = make_memories(n)
    root = os.path.join(tmp, f"n{n}")
    builder = yarbow.LocalYarbow(root, embedding_client=ServiceRows())
    assert builder.add_vectors_batch("agent", memories) == n
    del builder
    gc.collect()

    client = embedding.RemoteEmbeddingClient(api_url=svc.rest_url)
    store = yarbow.LocalYarbow(root, embedding_client=client)
    config = brembel.RetrievalConfig()
    native = brembel.Brembel(store, config)
    ref = RefRetriever(store, config)
    # Warm up: the agent's file is loaded and every query (generated ones too) is embedded once.
    for reflect in (False, True):
        run(native, memories, reflect, 1)
    rounds = 5 if n <= 1_000 else 2
    for reflect in (False, True):
        t_nat, got = run(native, memories, reflect, rounds)
        t_ref, want = run(ref, memories, reflect, rounds)
        assert got == want
        proxy_n, proxy_r = Timed(store), Timed(store)
        t_nat_p, _ = run(brembel.Brembel(proxy_n, config), memories, reflect, rounds)
        t_ref_p, _ = run(RefRetriever(proxy_r, config), memories, reflect, rounds)
        calls = rounds * len(QUERIES)
        share_n = proxy_n.spent / (t_nat_p * calls)
        share_r = proxy_r.spent / (t_ref_p * calls)
        print(f"N={n:6d} reflection {'on ' if reflect else 'off'} | retrieve {1 / t_nat:8.1f}/s "
              f"({t_nat * 1e3:7.2f} ms) | Python transcription {1 / t_ref:8.1f}/s ({t_ref * 1e3:7.2f} ms) | "
              f"{t_ref / t_nat:5.2f}x | in the store: {share_n * 100:5.1f}% vs {share_r * 100:5.1f}% | "
              f"outside the store {(1 - share_n) * t_nat * 1e6:7.1f} us vs {(1 - share_r) * t_ref * 1e6:7.1f} us")
        # The retriever's own work: the store's answers replayed at once.
        replay = Replay(store)
        run(RefRetriever(replay, config), memories, reflect, 1)
        t_nat_o, got_o = run(brembel.Brembel(replay, config), memories, reflect, 200)
        t_ref_o, want_o = run(RefRetriever(replay, config), memories, reflect, 200)
        assert got_o == want_o == got
        print(f"    retriever work alone (answers replayed): {t_nat_o * 1e6:6.1f} us vs "
              f"{t_ref_o * 1e6:6.1f} us per retrieval, {t_ref_o / t_nat_o:4.2f}x")
    del store, native, ref, memories
    gc.collect()


def main():
    run_sizes(bench, [1_000, 10_000], "bench_brembel_", DIM)


if __name__ == "__main__":
    main()
