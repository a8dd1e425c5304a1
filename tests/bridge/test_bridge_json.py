"""The bridge JSON codec against the host's json module."""
import collections
import enum
import functools
import gc
import json
import math
import random
import struct
import sys

import pytest

import _probe as p


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


class Kind(enum.StrEnum):
    CODE = "code"


class ReprFloat(float):
    def __repr__(self):
        return "not a float"


class ReprInt(int):
    def __repr__(self):
        return "not an int"


class StrStr(str):
    def __str__(self):
        return "not the data"


class Point:
    def __str__(self):
        return "Point(1, 2) \u00e9\U0001f600"


class MyList(list):
    pass


class MyDict(dict):
    pass


FLOATS = [0.0, -0.0, 1.0, 0.1, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 1.5e-5, 5e-324,
          2.2250738585072014e-308, 1.7976931348623157e308, -1e300, 123456789.125, 2**50 + 0.25,
          float("nan"), float("inf"), float("-inf")]
INTS = [0, -1, 255, 2**31, -2**63, 2**63 - 1, 2**64, -2**64 - 7, 10**40, 99999999999999999999]
CHARS = ("abcxyz 09", "\"\\/", "\x00\x01\x08\x09\x0a\x0c\x0d\x1f\x7f", "\u00e9\u00ff\u0100\u07ff\u0800",
         "\u2028\u4e2d\ufeff\uffff", "\U0001f600\U00010000\U0010ffff")
SURROGATES = "\ud800\udbff\udc00\udfff"


def rand_str(rng, surrogates):
    pool = "".join(CHARS) + (SURROGATES if surrogates else "")
    return "".join(rng.choice(pool) for _ in range(rng.randint(0, 12)))


def rand_scalar(rng, surrogates, others):
    k = rng.randrange(12 if others else 11)
    if k == 0:
        return rand_str(rng, surrogates)
    if k == 1:
        return rng.choice(INTS) * rng.choice((1, -1))
    if k == 2:
        return rng.choice(FLOATS)
    if k == 3:
        return rng.uniform(-1e6, 1e6) * 10.0 ** rng.randint(-30, 30)
    if k == 4:
        return rng.choice((True, False, None))
    if k == 5:
        return ReprFloat(rng.choice(FLOATS))
    if k == 6:
        return ReprInt(rng.choice(INTS))
    if k == 7:
        return StrStr(rand_str(rng, surrogates))
    if k == 8:
        return rng.choice((Level.HIGH, Kind.CODE))
    if k == 9:
        return rng.randint(-300, 300)
    if k == 10:
        return rand_str(rng, False)
    return rng.choice((Color.RED, Point()))


def rand_key(rng, surrogates, str_only):
    if str_only:
        return rand_str(rng, surrogates)
    return rng.choice((rand_str(rng, surrogates), rng.choice(INTS), rng.choice(FLOATS),
                       True, False, None, Level.HIGH, StrStr("k")))


def rand_value(rng, depth=0, surrogates=True, others=False, str_keys=False):
    if depth > 4 or rng.random() < 0.35:
        return rand_scalar(rng, surrogates, others)
    n = rng.randint(0, 5)
    kind = rng.randrange(5)
    if kind < 2:
        d = {rand_key(rng, surrogates, str_keys): rand_value(rng, depth + 1, surrogates, others, str_keys)
             for _ in range(n)}
        return d if kind == 0 else MyDict(d)
    items = [rand_value(rng, depth + 1, surrogates, others, str_keys) for _ in range(n)]
    return (items, tuple(items), MyList(items))[kind - 2]


def outcome(fn, *args, **kw):
    """What a call gives: its value, or the error's type, message and notes."""
    try:
        return ("ok", fn(*args, **kw))
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return (type(e), str(e), getattr(e, "__notes__", None))


def host_dumps(obj, indent=None, sort_keys=False, default_str=False, ensure_ascii=True, allow_nan=True):
    # The bytes a UTF-8 file receives when the host's text is written to it.
    return json.dumps(obj, indent=indent, sort_keys=sort_keys, default=str if default_str else None,
                      ensure_ascii=ensure_ascii, allow_nan=allow_nan).encode("utf-8")


OPTION_SETS = [
    {},
    {"indent": 2},
    {"sort_keys": True},
    {"indent": 2, "sort_keys": True},
    {"default_str": True},
    {"indent": 2, "default_str": True},
    {"ensure_ascii": False},
    {"ensure_ascii": False, "indent": 2, "default_str": True},
    {"indent": 0},
]


@pytest.mark.parametrize("opts", OPTION_SETS, ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "default")
def test_dumps_matches_host_on_corpus(opts):
    rng = random.Random(hash(tuple(sorted(opts.items()))) & 0xFFFF)
    # Lone surrogates cannot be written as UTF-8: kept out of the success corpus here.
    surrogates = opts.get("ensure_ascii", True)
    for _ in range(400):
        v = rand_value(rng, surrogates=surrogates, others=opts.get("default_str", False),
                       str_keys=opts.get("sort_keys", False))
        assert outcome(p.json_dumps, v, **opts) == outcome(host_dumps, v, **opts), v


def test_dumps_separators_and_scalar_roots():
    v = {"a": [1, 2.5, {"b": None}], "c": "d"}
    assert p.json_dumps(v, separators=(",", ":")) == json.dumps(v, separators=(",", ":")).encode()
    long_sep = (" ,\t\t\t\t\t\t\t\t ", " :: ")  # longer than a cached key's separator room
    rows = [v, {"a": 1, "c": 2}, {"c": [v], "a": v}]
    assert p.json_dumps(rows, separators=long_sep) == json.dumps(rows, separators=long_sep).encode()
    assert p.json_dumps(v, indent=2, separators=(", ", " = ")) == \
        json.dumps(v, indent=2, separators=(", ", " = ")).encode()
    for root in ["\ud83d\ude00\U0001f600", 2**100, -0.0, None, True, Level.HIGH, (), {}, MyList()]:
        assert p.json_dumps(root) == json.dumps(root).encode()


def _circular():
    a = []
    a.append({"x": [1, a]})
    return a


def _self_dict():
    d = {"k": 1}
    d["me"] = d
    return d


@pytest.mark.parametrize("value,opts", [
    ({"a": [1, {"b": Color.RED}]}, {}),
    ({"a": [1, {(1, 2): 2}]}, {}),
    ({"a": [0, {frozenset(): 2}]}, {"indent": 2}),
    ({"k": [1, float("nan")]}, {"allow_nan": False}),
    ({"k": {float("inf"): 1}}, {"allow_nan": False}),
    ([ReprFloat("-inf")], {"allow_nan": False}),
    ({"k": 1, 2: 3}, {"sort_keys": True}),
    ([{"k": {"a": 1, None: 3}}], {"sort_keys": True, "indent": 2}),
    ([1, [10 ** 5000]], {}),
    ({10 ** 5000: 1}, {}),
    (_circular(), {}),
    (_self_dict(), {"indent": 2}),
    ((1, (2, Point())), {}),
    ({"t": ("ok", "lone \ud800 surrogate")}, {"ensure_ascii": False}),
    ({"lone \udfff key": 1}, {"ensure_ascii": False, "indent": 2}),
    ([Point(), StrStr("\udc80")], {"ensure_ascii": False, "default_str": True}),
])
def test_dumps_errors_match_host(value, opts):
    got = outcome(p.json_dumps, value, **opts)
    assert got[0] != "ok"
    assert got == outcome(host_dumps, value, **opts)


def test_dumps_container_subclasses_read_like_host():
    class Odd(dict):
        def items(self):
            return [("z", 1), ("a", 2)]

    od = collections.OrderedDict([("b", 1), ("a", 2)])
    od.move_to_end("b")
    for v in (Odd(q=3), od, [Odd(), od]):
        for opts in ({}, {"sort_keys": True}):
            assert p.json_dumps(v, **opts) == host_dumps(v, **opts)

    class Backwards(list):
        def __iter__(self):
            return reversed(self[:])

    class Hollow(tuple):
        def __iter__(self):
            return iter(())

    for v in (Backwards([1, [2, 3], {"a": 4}]), [Hollow((1, 2))], {"t": Backwards([Hollow((5,))])}):
        for opts in ({}, {"indent": 2}):
            assert p.json_dumps(v, **opts) == host_dumps(v, **opts)

    class Bad(dict):
        def items(self):
            return [("a", 1, 2)]

    assert outcome(p.json_dumps, [Bad(x=1)]) == outcome(host_dumps, [Bad(x=1)])


def nested(depth, kind):
    v = [] if kind == "list" else {}
    for _ in range(depth):
        v = [v] if kind == "list" else {"k": v}
    return v


@pytest.mark.parametrize("kind", ["list", "dict"])
@pytest.mark.parametrize("depth,indent", [(999, 2), (1000, 2), (1001, None), (3000, 2), (200_000, None)])
def test_deep_nesting_like_host(kind, depth, indent):
    # The host's own indented output grows with the square of the depth, so
    # the deepest case runs without indent.
    v = nested(depth, kind)
    ours = outcome(p.json_dumps, v, indent=indent)
    host = outcome(host_dumps, v, indent=indent)
    if ours[0] == "ok":
        assert ours == host
    else:
        assert ours[0] is RecursionError and host[0] is RecursionError
    text = ("[" * depth + "]" * depth) if kind == "list" else ('{"k":' * depth + "{}" + "}" * depth)
    ours = outcome(p.json_loads, text.encode())
    host = outcome(json.loads, text)
    if host[0] == "ok":
        assert ours[0] == "ok"
        assert p.json_dumps(ours[1]) == p.json_dumps(host[1])
    else:
        assert ours == host
        assert host[0] is RecursionError


def test_loads_round_trips_corpus():
    rng = random.Random(11)
    for i in range(600):
        opts = OPTION_SETS[i % len(OPTION_SETS)]
        v = rand_value(rng, surrogates=True, others=opts.get("default_str", False),
                       str_keys=opts.get("sort_keys", False))
        text = json.dumps(v, indent=opts.get("indent"), sort_keys=opts.get("sort_keys", False),
                          default=str, ensure_ascii=opts.get("ensure_ascii", True))
        want = repr(json.loads(text))  # repr tells -0.0, ints, floats and key order apart
        assert repr(p.json_loads(text)) == want
        try:
            data = text.encode("utf-8")
        except UnicodeEncodeError:
            continue
        assert repr(p.json_loads(data)) == want


@pytest.mark.parametrize("text", [
    '{"a": 1, "b": 2, "a": 3}',
    '{"x": {"k": [1]}, "y": 0, "x": null, "x": "last"}',
    ' \t\r\n[NaN, Infinity, -Infinity, -0, -0.0, 0e0, 1E+2, 1.5e-3]\n ',
    '[1e400, -1e400, 1e-400, -1e-400, 4.9e-324, 2.4703282292062328e-324, 1.7976931348623159e308]',
    '[123456789012345678, 1234567890123456789, -9223372036854775809, ' + "7" * 4300 + ']',
    '[0.1000000000000000055511151231257827021181583404541015625, 9007199254740993, 9007199254740993.0]',
    '"\\ud83d\\ude00 \\ud800 \\udc00\\ud800 \\ud800\\u0041 \\uDBFF\\uDFFF \\u00e9\\/\\b\\f\\n\\r\\t\\"\\\\"',
    '"\u00e9\u4e2d\U0001f600\x7f \u2028"',
    '{"\u00e9": {"\\u0000": [], "": {}}}',
])
def test_loads_values_equal_host(text):
    want = json.loads(text)
    for src in (text, text.encode("utf-8", "surrogatepass")):
        got = p.json_loads(src)
        assert repr(got) == repr(want)
        if isinstance(want, dict):
            assert list(got) == list(want)


def test_loads_floats_equal_float_parsing():
    rng = random.Random(5)
    texts = [f"{rng.randrange(10 ** rng.randint(1, 25))}.{rng.randrange(10 ** rng.randint(1, 25))}"
             f"e{rng.randint(-340, 320)}" for _ in range(20000)]
    texts += [repr(rng.uniform(-1, 1) * 10.0 ** rng.randint(-300, 300)) for _ in range(20000)]
    doc = "[" + ",".join(texts) + "]"
    assert p.json_loads(doc.encode()) == [float(t) for t in texts]


BAD_TEXTS = [
    "", "   ", "[", "]", "[1,]", "[1 2]", "[,1]", '{"a":1,}', '{"a" 1}', '{"a":}', "{1: 2}", "{'a': 1}",
    '{"a":1', '{"a":1 "b":2}', "[1] x", "1 2", "01", "-", "-01", "1.", ".5", "1e", "1e+", "+1", "0x10",
    "nul", "tru", "True", "None", "nan", "-NaN", "-inf", "Infinity1", '"abc', '"a\\"', '"\\x41"', '"\\u12"',
    '"\\u12G4"', '"\\ud800\\u12G4"', '"tab\there"', '"nl\nhere"', '"\x00"', "\ufeff[1]", "\u00a0[1]", "[1]\x00",
    "[" + "7" * 4301 + "]", '{"a": [1, {"b": ]}}',
]


@pytest.mark.parametrize("text", BAD_TEXTS)
def test_loads_errors_equal_host(text):
    want = outcome(json.loads, text)
    assert want[0] != "ok"
    assert outcome(p.json_loads, text) == want
    assert outcome(p.json_loads, text.encode("utf-8")) == want
    # The message holds the position ("line 1 column 5 (char 4)"); the document too.
    if want[0] is json.JSONDecodeError:
        with pytest.raises(json.JSONDecodeError) as err:
            p.json_loads(text.encode("utf-8"))
        assert (err.value.doc, err.value.pos) == (text, _host_error(text).pos)


def _host_error(text):
    try:
        json.loads(text)
    except json.JSONDecodeError as e:
        return e
    raise AssertionError(text)


@pytest.mark.parametrize("data", [
    b'["\xff"]', b'["\xc0\x80"]', b'["\xed\xa0\x80"]', b'["\xf4\x90\x80\x80"]', b'["\xe2\x82"]',
    b'\xef\xbb\xbf{}', b'[1]\xe9',
])
def test_loads_bytes_read_as_utf8_file(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        want = (UnicodeDecodeError, str(e), None)
    else:
        want = outcome(json.loads, text)
    assert outcome(p.json_loads, data) == want


def test_loads_lone_surrogate_in_str_input():
    text = '{"k\ud800": "\udfff", "n": [1.5]}'
    assert p.json_loads(text) == json.loads(text)


def test_int_digit_limit_follows_interpreter_setting():
    old = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(640)
        big = "9" * 700
        assert outcome(p.json_loads, big.encode()) == outcome(json.loads, big)
        assert outcome(p.json_dumps, [10 ** 700]) == outcome(host_dumps, [10 ** 700])
        sys.set_int_max_str_digits(0)
        assert p.json_loads(big) == json.loads(big)
        assert p.json_dumps(10 ** 700) == host_dumps(10 ** 700)
    finally:
        sys.set_int_max_str_digits(old)


def test_dumps_survives_containers_changed_while_written():
    class Clears:
        def __init__(self, target):
            self.target = target

        def __str__(self):
            self.target.clear()
            return "cleared"

    def make():
        lst = [1, None, 2, 3]
        lst[1] = Clears(lst)
        dct = {"a": 1, "b": None, "c": 3}
        dct["b"] = Clears(dct)
        return [lst, dct]

    assert outcome(p.json_dumps, make(), default_str=True) == outcome(host_dumps, make(), default_str=True)


def _float_classes():
    """Doubles of every class the repr layout and the digit search tell apart."""
    rng = random.Random(2024)
    from_bits = lambda b: struct.unpack("<d", struct.pack("<Q", b))[0]  # noqa: E731
    xs = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072009e-308, 2.2250738585072014e-308,
          1.7976931348623157e308, 0.1, 0.2, 0.3, 1 / 3, 2 / 3, 1e22, 1e23, 9007199254740993.0]
    # Subnormals: random significands, and the smallest few.
    xs += [from_bits(rng.getrandbits(52)) for _ in range(3000)] + [from_bits(i) for i in range(1, 50)]
    # Powers of two (the nearer lower neighbour) and the doubles next to them.
    for e in range(-1074, 1024):
        x = 2.0 ** e
        xs += [x, math.nextafter(x, 0.0), math.nextafter(x, math.inf)]
    # Where the layout switches: before the 4th leading zero, after the 16th digit.
    for edge in (1e-4, 1e-5, 1e15, 1e16, 1e17, 9999999999999998.0, 1e16 - 2, 123456789012345678.0):
        x = edge
        for _ in range(20):
            xs.append(x)
            x = math.nextafter(x, 0.0)
        x = edge
        for _ in range(20):
            x = math.nextafter(x, math.inf)
            xs.append(x)
    # Integer-valued floats: small, around 2**53, large.
    xs += [float(rng.randrange(10 ** rng.randint(0, 18))) for _ in range(3000)]
    xs += [float(2 ** 53 + rng.randrange(-1000, 1000)) for _ in range(500)]
    xs += [float(rng.getrandbits(rng.randint(54, 1000))) for _ in range(500)]
    # Short decimals and their neighbours.
    for _ in range(3000):
        x = rng.randrange(1, 10 ** rng.randint(1, 6)) * 10.0 ** rng.randint(-30, 30)
        xs += [x, math.nextafter(x, 0.0), math.nextafter(x, math.inf)]
    xs += [-x for x in xs[::3]]
    return xs


def test_dumps_floats_of_every_class_equal_repr():
    xs = _float_classes()
    assert p.json_dumps(xs) == json.dumps(xs).encode()
    assert p.json_dumps(xs, indent=2) == json.dumps(xs, indent=2).encode()
    # Float keys are written through the same digits.
    keys = {x: 0 for x in xs[:5000]}
    assert p.json_dumps(keys) == json.dumps(keys).encode()


def test_dumps_random_bit_patterns_equal_repr():
    rng = random.Random(77)
    raw = struct.pack(f"<{400_000}Q", *(rng.getrandbits(64) for _ in range(400_000)))
    xs = list(struct.unpack(f"<{400_000}d", raw))  # NaN and infinities included
    assert p.json_dumps(xs) == json.dumps(xs).encode()


@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_dumps_long_and_short_strings_of_every_width(ensure_ascii):
    # Runs longer than the writer's chunk, escapes at every offset of its
    # 16-byte blocks, and short strings whose block reads end mid-string.
    rng = random.Random(3)
    pool = ["a", "Z", " ", "\"", "\\", "\n", "\x1f", "\x7f", "\u00e9", "\u00ff", "\u4e2d", "\u2028",
            "\U0001f600"]
    values = []
    for width_pool in (pool[:9], pool[:12], pool):
        for n in list(range(0, 40)) + [4095, 4096, 4097, 10_000]:
            values.append("".join(rng.choice(width_pool) for _ in range(n)))
            values.append("x" * n + rng.choice(width_pool))
    # Plain ASCII of every short length (read as one or two words), and with
    # one character needing care at each place.
    values += ["0123456789abcdefg"[:n] for n in range(18)]
    values += ["0123456789abcdefg"[:i] + c + "0123456789abcdefg"[i + 1:n] for n in range(1, 18) for i in range(n)
               for c in ("\"", "\x7f", "\u00e9")]
    doc = {"values": values, "big": "plain text " * 20_000}
    assert p.json_dumps(doc, ensure_ascii=ensure_ascii) == host_dumps(doc, ensure_ascii=ensure_ascii)


def test_dumps_called_again_from_inside_a_dump():
    # default=str runs Python code, which may write JSON itself.
    class Inner:
        def __str__(self):
            return p.json_dumps({"inner": [1.5, "\u00e9" * 100]}).decode()

    v = [{"k": Inner()}, "x" * 100_000, Inner()]
    assert p.json_dumps(v, default_str=True) == host_dumps(v, default_str=True)
    assert p.json_dumps([1, 2]) == b"[1, 2]"


@pytest.mark.parametrize("text", [
    '["' + "x" * 5000 + '\\u00e9", "' + "y" * 70 + '\\n\\u4e2d\\ud83d\\ude00' + "z" * 300 + '"]',
    '["\\u00e9' + "\u00e9" * 3000 + '\U0001f600\\t", "\u4e2d\\"' + "\u4e2d" * 40 + '"]',
    '{"a": 1, "b": {"c": [1, 2, {"a": 3}], "a": "\\u0041"}, "a": {"z": null}, "\\u0062": 7}',
    '[' + ",".join('{"id": %d, "tags": ["\\u00e9x", "t"], "m": {"p": true}}' % i for i in range(3000)) + ']',
])
def test_loads_escaped_text_and_objects_equal_host(text):
    want = json.loads(text)
    got = p.json_loads(text.encode("utf-8"))
    assert repr(got) == repr(want)


def test_loads_leaves_collector_state_as_it_was():
    text = b'[{"a": [1, {"b": 2}]}, [3]]'
    assert gc.isenabled()
    p.json_loads(text)
    assert gc.isenabled()
    with pytest.raises(json.JSONDecodeError):
        p.json_loads(b'[{"a": [1, {"b": 2}]}, [3]')
    assert gc.isenabled()
    gc.disable()
    try:
        p.json_loads(text)
        assert not gc.isenabled()
    finally:
        gc.enable()


@pytest.mark.parametrize("value", [
    {"a": [1.5, float("nan"), -0.0], "b": "caf\u00e9 \U0001f600"},
    [list(range(2000)), {"k": None}] * 50,
    functools.reduce(lambda acc, _: [acc], range(1005), 0),  # deeper than the writer goes: the host's text
], ids=["mixed", "large", "deep"])
def test_dump_handed_over_in_place(value):
    inner = {"inner": ["x" * 100] * 1000}
    outer, nested = p.json_dumps_with(value, inner)
    assert outer == json.dumps(value).encode()
    assert nested == json.dumps(inner).encode()
