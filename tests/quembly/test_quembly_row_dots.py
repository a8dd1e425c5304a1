"""The rows' dot products at every vector-register level this machine has
(BRIVANE_SIMD caps it): each level bit for bit against the host's own sum() of
the products, and the kept search answering as the host's arithmetic at each
level."""
import json
import math
import os
import random
import struct
import subprocess
import sys

import pytest

import _probe
from simd_levels import machine_levels

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE_DIR = os.path.dirname(_probe.__file__)
BIG = 1.7976931348623157e308
TINY = 5e-324


LEVELS = machine_levels()


def bits(x):
    return "nan" if math.isnan(x) else struct.pack("<d", x).hex()


def host_dot(q, r):
    return float(sum(a * b for a, b in zip(q, r)))


# Kinds of rows: each sums differently in the compensation (or not at all).
KINDS = {
    "random": lambda rng, m: [rng.gauss(0, 1) for _ in range(m)],
    "wide range": lambda rng, m: [rng.choice((1, -1)) * 10.0 ** rng.randint(-20, 20) for _ in range(m)],
    # 1e16 + 1 - 1e16: the compensation carries what the total cannot hold.
    "cancellation": lambda rng, m: [(1e16, 1.0, -1e16, 3.0, -1.0, 0.5)[i % 6] * rng.choice((1, 1, -1))
                                    for i in range(m)],
    # Equal magnitudes of opposite signs meet the total (the tie picks the total).
    "ties": lambda rng, m: [rng.choice((3.0, -3.0, 0.75)) for _ in range(m)],
    # Products near the largest double: the total overflows to inf (and may meet -inf).
    "overflow": lambda rng, m: [rng.choice((BIG, BIG / 2, -BIG, 1.0)) for _ in range(m)],
    "subnormal": lambda rng, m: [rng.choice((TINY, -TINY, 3 * TINY, 1e-160, 2.2e-308)) for _ in range(m)],
    "signed zeros": lambda rng, m: [rng.choice((0.0, -0.0)) for _ in range(m)],
    "specials": lambda rng, m: [rng.choice((math.nan, math.inf, -math.inf, -0.0, 1.5)) if rng.random() < 0.05
                                else rng.gauss(0, 1) for _ in range(m)],
    "one inf": lambda rng, m: [math.inf if i == m // 3 else rng.gauss(0, 1) for i in range(m)],
}


@pytest.mark.parametrize("m", [0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 767, 768, 769])
@pytest.mark.parametrize("query", ["plain", "special"])
def test_every_level_sums_as_the_host(m, query):
    rng = random.Random(m * 2 + (query == "special"))
    q = [rng.choice((1.0, -1.0, 0.5, rng.uniform(-2, 2))) for _ in range(m)]
    if query == "special" and m:
        q[rng.randrange(m)] = rng.choice((math.inf, math.nan, -0.0, 1e-300))
    # 8 + 4 + 3 rows go through the eight-row, four-row and one-row sums; the
    # kinds rotate so that each lands in a different lane at each length.
    names = list(KINDS)
    rows = [KINDS[names[(k + m) % len(names)]](rng, m) for k in range(15)]
    want = [bits(host_dot(q, r)) for r in rows]
    for lvl in LEVELS + [None]:
        got = [bits(x) for x in _probe.host_dots(lvl, q, rows)]
        assert got == want, (lvl, [names[(k + m) % len(names)] for k in range(15) if got[k] != want[k]])


def test_groups_of_every_size():
    rng = random.Random(9)
    q = [rng.gauss(0, 1) for _ in range(21)]
    rows = [KINDS["cancellation" if k % 2 else "random"](rng, 21) for k in range(20)]
    for n in range(len(rows) + 1):
        want = [bits(host_dot(q, r)) for r in rows[:n]]
        for lvl in LEVELS:
            assert [bits(x) for x in _probe.host_dots(lvl, q, rows[:n])] == want, (lvl, n)


# A kept search (first and repeated) over a real store, in a child process at
# one level: vectors of lengths in runs of every size, so that the groups of
# rows summed together break at every place.
SEARCH = """
import json, math, random, sys
sys.path.insert(0, HERE)
from brivane_mcp.kelmora_coding import drosk, quembly
from quembly_fakes import FakeClient, FakeVectors
from quembly_reference import Reference
rng = random.Random(4)
q = [rng.gauss(0, 1) for _ in range(12)]
vectors, chunks = {}, []
h = 0
for run in list(range(1, 12)) + [8, 8, 16, 9]:
    n = rng.choice([12, 12, 5, 13, 9])
    for _ in range(run):
        v = [rng.gauss(0, 1) for _ in range(n)]
        if rng.random() < 0.15:
            v[rng.randrange(n)] = rng.choice([1e16, -1e16, math.inf, math.nan, 1e300])
        vectors[f"h{h}"] = v
        chunks.append({"hash_id": f"h{h}", "name": f"unit{h}"})
        h += 1
store = drosk.CodingContextStore(ROOT)
store._save_agent_data("a", "file_contexts", [{"file_path": "f.py", "chunks": chunks}])
vec = FakeVectors({"a": vectors}, FakeClient(q))
kept = quembly.Quembly(store, vec)
ref = Reference(store, vec, concept_map=quembly.Quembly.CONCEPT_MAP, synonym_map=quembly.Quembly.SYNONYM_MAP)
want = ref._hybrid_search_chunks("a", "zzz yyy xxx", 1000, 1.0)
for _ in range(2):
    assert kept._hybrid_search_chunks("a", "zzz yyy xxx", 1000, 1.0) == want
print(json.dumps([[x["chunk"]["name"], x["score"]] for x in want]))
"""


def test_kept_search_answers_as_the_host_at_every_level(tmp_path):
    answers = set()
    for lvl in LEVELS:
        env = dict(os.environ, BRIVANE_SIMD=lvl)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [PROBE_DIR, env.get("PYTHONPATH")]))
        code = SEARCH.replace("HERE", repr(HERE)).replace("ROOT", repr(str(tmp_path / lvl)))
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
        assert r.returncode == 0, (lvl, r.stderr)
        answers.add(r.stdout)
    assert len(answers) == 1
    assert len(json.loads(answers.pop())) > 40
