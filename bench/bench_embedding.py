"""Batch embedding and cached lookups of RemoteEmbeddingClient.

Runs the loopback test service (tests/support/embed_service.py) in a child
process (so that it does not share this interpreter's GIL), answering each
request after 20 ms with a 768-number vector, then:

- embeds 2,000 distinct texts through embed_batch (10 workers, the default,
  and 64, the cap) and compares the time per text with a sequential loop of
  embed calls (measured on 200 texts); the ideal speed-up is the worker count;
- measures the service's own ceiling (no delay, 64 workers): with 64
  workers the pure-Python service, not the client, sets the pace;
- looks the same 2,000 texts up again (all cache hits) and compares the time
  per embed call with a plain Python dict lookup of the text.

    tools/dev embed2 embedding
    tools/env bash -c 'PYTHONPATH=build/dev-embed2/pkg python3 bench/bench_embedding.py'
"""
import os
import subprocess
import sys
import time

from brivane_mcp.kelmora import embedding

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")
SERVICE = """
import sys
sys.path.insert(0, sys.argv[1])
from embed_service import EmbedService
svc = EmbedService()
svc.delay, svc.dim = float(sys.argv[2]), int(sys.argv[3])
print(svc.rest_url, flush=True)
sys.stdin.read()
"""

N_TEXTS = 2000
N_SEQUENTIAL = 200
DELAY = 0.020
DIM = 768


class Service:
    def __init__(self, delay):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", SERVICE, SUPPORT, str(delay), str(DIM)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.rest_url = self.proc.stdout.readline().strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(10)


def quietly(fn):
    with open(os.devnull, "w") as quiet:
        saved, sys.stderr = sys.stderr, quiet
        try:
            return fn()
        finally:
            sys.stderr = saved


def client(svc, cache=True):
    return quietly(lambda: embedding.RemoteEmbeddingClient(api_url=svc.rest_url, cache_embeddings=cache))


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def batch(svc, texts, workers):
    c = client(svc)
    t, out = timed(lambda: quietly(lambda: c.embed_batch(texts, workers)))
    assert len(out) == len(texts)
    return t, c


def main():
    texts = [f"benchmark text number {i}: some words to embed" for i in range(N_TEXTS)]
    with Service(DELAY) as svc:
        seq_client = client(svc, cache=False)
        seq_time, _ = timed(lambda: [seq_client.embed(t) for t in texts[:N_SEQUENTIAL]])
        per_text_seq = seq_time / N_SEQUENTIAL
        results = {workers: batch(svc, texts, workers) for workers in (10, 64)}
    with Service(0.0) as svc:
        ceiling, _ = batch(svc, texts, 64)

    # Cache hits against a dict lookup of the same texts.
    c = results[10][1]
    table = {t: c.embed(t) for t in texts}
    rounds = 25
    hit_time, _ = timed(lambda: [c.embed(t) for _ in range(rounds) for t in texts])
    dict_time, _ = timed(lambda: [table[t] for _ in range(rounds) for t in texts])
    lookups = rounds * N_TEXTS

    print(f"service: {DELAY * 1000:.0f} ms per request, {DIM} numbers per vector, numpy={embedding.HAS_NUMPY}")
    print(f"sequential embed loop: {per_text_seq * 1000:.2f} ms per text ({N_SEQUENTIAL} texts)")
    for workers, (t, _) in results.items():
        per_text = t / N_TEXTS
        speedup = per_text_seq / per_text
        print(
            f"embed_batch, {workers} workers: {t:.2f} s for {N_TEXTS} texts, {per_text * 1000:.2f} ms per text, "
            f"speed-up {speedup:.1f}x (ideal {workers}x, {speedup / workers * 100:.0f}% of it)"
        )
    print(f"service ceiling (no delay, 64 workers): {ceiling / N_TEXTS * 1000:.2f} ms per text")
    per_hit = hit_time / lookups * 1e9
    per_dict = dict_time / lookups * 1e9
    print(
        f"cached embed: {per_hit:.0f} ns per call; dict lookup: {per_dict:.0f} ns; "
        f"overhead {per_hit - per_dict:.0f} ns per lookup ({per_hit / per_dict:.1f}x a dict lookup)"
    )


if __name__ == "__main__":
    main()
