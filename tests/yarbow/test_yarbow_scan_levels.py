"""The similarity scan at every vector-register level this machine has
(BRIVANE_SIMD caps it): each kernel against the others and against exact
sums, and memory search answering the same at each level."""
import json
import math
import os
import random
import subprocess
import sys

import pytest

import _probe
from simd_levels import machine_levels

PROBE_DIR = os.path.dirname(_probe.__file__)


LEVELS = machine_levels()


def child(code, env_level, timeout=300):
    env = dict(os.environ)
    env.pop("BRIVANE_SIMD", None)
    if env_level is not None:
        env["BRIVANE_SIMD"] = env_level
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PROBE_DIR, env.get("PYTHONPATH")]))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.mark.parametrize("cap", [None, "base", "avx2", "avx512", "unknown"])
def test_the_variable_caps_the_level(cap):
    best = LEVELS[-1]
    want = best if cap in (None, "unknown") else min(cap, best, key=["base", "avx2", "avx512"].index)
    assert child("import _probe; print(_probe.simd_level())", cap).strip() == want


def rows_of(rng, n, f32):
    import array
    vals = [rng.choice([rng.gauss(0, 1), 0.0, rng.uniform(-1e3, 1e3), rng.gauss(0, 1e-3)]) for _ in range(n)]
    return array.array("f" if f32 else "d", vals)


@pytest.mark.parametrize("f32", [True, False])
def test_every_level_against_the_others_and_exact_sums(f32):
    import array
    rng = random.Random(5 if f32 else 6)
    for n in (0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 767, 768, 1000):
        q = [rng.gauss(0, 1) for _ in range(n)]
        # Rows go through the kernels several at a time: 7 rows leave a
        # partial group, and the zero, tiny and huge rows (whose squares are
        # summed again in doubles) sit inside a group.
        rows = [rows_of(rng, n, f32) for _ in range(7)]
        rows[1] = array.array(rows[1].typecode, [0.0] * n)
        rows[2] = array.array(rows[2].typecode, [rng.gauss(0, 1e-13) for _ in range(n)])
        rows[3] = array.array(rows[3].typecode, [rng.gauss(0, 1e15) for _ in range(n)])
        qr = [float(x) for x in array.array("f", q)] if f32 else q
        results = {lvl: _probe.scan_dot_ss(lvl, q, rows) for lvl in LEVELS}
        for i, r in enumerate(rows):
            exact_dot = math.fsum(a * b for a, b in zip(qr, r))
            exact_ss = math.fsum(b * b for b in r)
            scale = math.sqrt(math.fsum(a * a for a in qr) * exact_ss)
            room = (n + 2) * (2.0 ** -24 if f32 else 2.0 ** -53) * 4 * scale + 1e-300
            # Float32 rows of the query's length sum their squares in float32
            # while the sum stays well inside its range; in doubles otherwise.
            rel = (n + 2) * 2.0 ** -24 if f32 and 1e-20 <= exact_ss <= 1e28 else 1e-13
            for lvl, (dots, sums) in results.items():
                assert abs(dots[i] - exact_dot) <= room, (lvl, n, i)
                assert sums[i] == pytest.approx(exact_ss, rel=rel, abs=1e-300), (lvl, n, i)
                if exact_ss == 0.0:
                    assert sums[i] == 0.0 and dots[i] == 0.0, (lvl, n, i)
        # Rows of doubles are summed the same way at every level.
        if not f32:
            assert len({json.dumps(v) for v in results.values()}) == 1


def test_rows_of_other_lengths_among_groups():
    import array
    rng = random.Random(8)
    n = 40
    q = [rng.gauss(0, 1) for _ in range(n)]
    qr = [float(x) for x in array.array("f", q)]
    # Lengths and forms mixed, so groups of rows break at every place.
    rows = []
    for i in range(23):
        length = n if i % 5 else (n + 3 if i % 2 else n - 5)
        rows.append(array.array("d" if i % 7 == 3 else "f", [rng.gauss(0, 1) for _ in range(length)]))
    for lvl in LEVELS:
        dots, sums = _probe.scan_dot_ss(lvl, q, rows)
        for i, r in enumerate(rows):
            qq = qr if r.typecode == "f" else q
            exact_dot = math.fsum(a * b for a, b in zip(qq, r))
            exact_ss = math.fsum(b * b for b in r)
            scale = math.sqrt(math.fsum(a * a for a in qq) * exact_ss)
            assert abs(dots[i] - exact_dot) <= 4 * (n + 5) * 2.0 ** -24 * scale, (lvl, i)
            assert sums[i] == pytest.approx(exact_ss, rel=(n + 5) * 2.0 ** -24), (lvl, i)


def test_non_finite_numbers_give_non_finite_sums():
    import array
    for lvl in LEVELS:
        for bad in (math.inf, -math.inf, math.nan):
            for f in ("f", "d"):
                r = array.array(f, [1.0] * 40)
                r[37] = bad
                dots, sums = _probe.scan_dot_ss(lvl, [1.0] * 40, [r])
                assert not math.isfinite(sums[0]) and not math.isfinite(dots[0])


SEARCH = """
import json, os, sys
from brivane_mcp.kelmora import embedding, yarbow
root, url = sys.argv[1], sys.argv[2]
s = yarbow.LocalYarbow(root, embedding_client=embedding.RemoteEmbeddingClient(api_url=url))
s.auto_embed = False
mems = [{"id": f"e{i}", "content": "c"} for i in range(300)]
out = []
for q in ["alpha", "beta", "gamma", "delta"]:
    for k in (1, 5, 40):
        out.append([[h["id"], h["semantic_score"]] for h in s.semantic_search("a", q, mems, top_k=k, threshold=-1.0)])
print(json.dumps(out))
"""


def test_memory_search_answers_the_same_at_every_level(tmp_path, embed_service):
    # Near-ties: copies of a few vectors nudged in their last places.
    embed_service.dim = 96
    rng = random.Random(3)
    bases = [[rng.gauss(0, 1) for _ in range(96)] for _ in range(3)]
    vectors = {}
    for i in range(300):
        b = list(bases[i % 3])
        j = rng.randrange(96)
        b[j] *= 1 + rng.choice([-1, 1]) * 2 ** -22 * rng.randint(0, 3)
        vectors[f"e{i}"] = b
    os.makedirs(tmp_path / "r" / "agents" / "a")
    (tmp_path / "r" / "agents" / "a" / "vectors.json").write_text(json.dumps(vectors))
    answers = {}
    for lvl in LEVELS:
        code = SEARCH.replace("sys.argv[1], sys.argv[2]", f"{str(tmp_path / 'r')!r}, {embed_service.rest_url!r}")
        answers[lvl] = child(code, lvl)
    assert len(set(answers.values())) == 1, answers
    assert all(len(hits) == k for hits, k in zip(json.loads(answers["base"]), [1, 5, 40] * 4))
