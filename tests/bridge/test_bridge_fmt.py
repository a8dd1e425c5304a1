"""Float repr, round, normpath and timestamps against the host."""
import datetime
import math
import os
import posixpath
import random
import re
import struct
import subprocess
import sys

import pytest

import _probe as p

rng = random.Random(20240611)


def _from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


BOUNDARIES = [
    0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 1 / 3, 2 / 3, 100.0, 1e15, 1e16, 1e17, 9999999999999998.0,
    1e16 - 2, 123456789012345678.0, 0.001, 0.0001, 0.00001, 0.00012345, 1e-4 - 1e-20, 1e22, 1e23,
    2.0 ** 53, 2.0 ** 53 + 2, 2.0 ** 63, 2.0 ** 1023, sys.float_info.max, -sys.float_info.max,
    sys.float_info.min, 5e-324, 1e-323, 2.2250738585072009e-308, sys.float_info.epsilon,
    math.pi, math.e, 1e300, 1e-300, 9.5, 0.5, 1.5, 1e100, 123.456, -2.5e-7,
    math.inf, -math.inf, math.nan, -math.nan,
]


def test_float_repr_boundaries():
    assert p.float_repr_many(BOUNDARIES) == [repr(x) for x in BOUNDARIES]


def test_float_repr_random_bit_patterns():
    xs = [_from_bits(rng.getrandbits(64)) for _ in range(200_000)]
    # Plus values of ordinary size, where the fixed/exponent switch happens.
    xs += [rng.uniform(-1, 1) * 10.0 ** rng.randrange(-8, 20) for _ in range(100_000)]
    xs += [float(rng.randrange(10 ** 18)) for _ in range(20_000)]
    got = p.float_repr_many(xs)
    bad = [(x, g) for x, g in zip(xs, got) if g != repr(x)]
    assert not bad, bad[:10]


def _host_round(x, n):
    try:
        return repr(round(x, n))
    except Exception as e:  # noqa: BLE001 - the host's error is the expected outcome
        return (type(e), str(e))


def _probe_round(x, n):
    try:
        return repr(p.py_round(x, n))
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e))


ROUND_CASES = [
    (0.125, 2), (0.375, 2), (2.675, 2), (3.125, 2), (0.25, 1), (0.35, 1), (1e22, -22), (1e22, -21),
    (-0.5, 0), (0.5, 0), (1.5, 0), (2.5, 0), (-2.5, 0), (-0.4, 0), (15.0, -1), (25.0, -1), (35.0, -1),
    (25.000000000000004, -1), (-25.0, -1), (5.0, -1), (4.9, -1), (5e-324, 323), (5e-324, 324),
    (1e-323, 323), (1.5e-323, 323), (123.456, 10 ** 6), (123.456, -10 ** 6), (-123.456, -10 ** 6),
    (123.456, 323), (123.456, 324), (123.456, -308), (123.456, -309), (-123.456, -309),
    (sys.float_info.max, -308), (-sys.float_info.max, -308), (sys.float_info.max, -307),
    (sys.float_info.max, 0), (9.5e307, -308), (math.inf, 2), (-math.inf, -400), (math.nan, 0),
    (0.0, -5), (-0.0, 3), (999.9999, 3), (999.5, 0), (9999.5, -1), (0.5e-5, 5), (1.0000000000000002, 15),
    (1.0000000000000002, 16), (12345678901234567890.0, -5),
]


@pytest.mark.parametrize("x, n", ROUND_CASES)
def test_round_cases(x, n):
    assert _probe_round(x, n) == _host_round(x, n)


def test_round_random_values_and_precisions():
    bad = []
    for _ in range(60_000):
        r = rng.random()
        if r < 0.4:
            x = _from_bits(rng.getrandbits(64))
        elif r < 0.7:
            x = rng.uniform(-1e6, 1e6)
        else:
            # Decimal ties written short, where the binary value decides.
            x = rng.randrange(-10 ** 6, 10 ** 6) / 10 ** rng.randrange(0, 7) + 0.5 * 10 ** -rng.randrange(0, 7)
        n = rng.choice([rng.randrange(-20, 20), rng.randrange(-330, 340)])
        if _probe_round(x, n) != _host_round(x, n):
            bad.append((x, n))
    assert not bad, bad[:10]


def test_round_refuses_non_int_ndigits():
    with pytest.raises(TypeError, match="ndigits"):
        p.py_round(1.5, 1.0)


def _gen_paths(n):
    parts = ["", "a", "b", ".", "..", "...", ".a", "é", "x y", "a..", "-"]
    out = ["", "/", "//", "///", "////", ".", "..", "/..", "//..", "///..", "./", "../", "a/", "/a//b/",
           "//a", "///a", "a/../..", "../../a", "/../../a", "a/./b/.", "//a/../..", "./../a/../"]
    for _ in range(n):
        k = rng.randrange(0, 8)
        s = "/".join(rng.choice(parts) for _ in range(k))
        if rng.random() < 0.3:
            s = "/" * rng.randrange(1, 4) + s
        if rng.random() < 0.2:
            s += "/" * rng.randrange(1, 3)
        out.append(s)
    return out


def test_normpath_equal_host():
    for s in _gen_paths(20_000):
        assert p.normpath(s) == posixpath.normpath(s), repr(s)


TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")


def test_timestamp_format_and_value():
    before = datetime.datetime.now()
    ts = p.iso_timestamp_now()
    after = datetime.datetime.now()
    m = TS.match(ts)
    assert m, ts
    assert m.group(1) != ".000000"  # no fraction is written instead
    assert before.replace(microsecond=0) <= datetime.datetime.fromisoformat(ts) <= after


def test_timestamp_is_local_time():
    # A zone far from UTC (no tz database needed): the text must follow it.
    code = ("import datetime\nimport _probe as p\n"
            "t = datetime.datetime.fromisoformat(p.iso_timestamp_now())\n"
            "print(abs((datetime.datetime.now() - t).total_seconds()) < 60)")
    for tz in ["XYZ-5:30", "ABC+11"]:
        env = dict(os.environ, TZ=tz)
        out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
        assert out.stdout.strip() == "True", (tz, out.stderr)
