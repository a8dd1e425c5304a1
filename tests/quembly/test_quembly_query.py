"""Query vocabulary and the four query operations: tables, host `re` semantics, arguments."""

import random
import re
import sys

import pytest

import corpus
from growth import assert_linear
from quembly_reference import Reference


def test_vocabulary(quembly):
    Q = quembly.Quembly
    assert type(quembly._STOP_WORDS) is set and len(quembly._STOP_WORDS) == 81
    assert {"who", "why"}.isdisjoint(quembly._STOP_WORDS)
    assert {"explain", "pull", "context", "must", "i"} <= quembly._STOP_WORDS
    assert quembly._BROAD_INTENT_SIGNALS == {"all", "every", "list", "show", "related", "overview", "relevant",
                                             "associated", "connected", "involved"}
    assert len(Q.CONCEPT_MAP) == 25 and len(Q.SYNONYM_MAP) == 17
    assert not set(Q.CONCEPT_MAP) & set(Q.SYNONYM_MAP)
    assert all(type(v) is set for v in list(Q.CONCEPT_MAP.values()) + list(Q.SYNONYM_MAP.values()))
    assert len(Q.CONCEPT_MAP["security"]) == 26 and "authorisation" in Q.CONCEPT_MAP["security"]
    assert Q.CONCEPT_MAP["throttle"] == {"rate_limit", "ratelimiter", "redis", "middleware", "api"}
    assert Q.SYNONYM_MAP["expensive"] == {"performance", "cache", "optimize", "slow", "heavy"}
    words = set(quembly._STOP_WORDS) | quembly._BROAD_INTENT_SIGNALS
    for m in (Q.CONCEPT_MAP, Q.SYNONYM_MAP):
        words |= set(m) | set().union(*m.values())
    assert all(w == w.lower() for w in words)


@pytest.mark.parametrize("token,parts", [
    ("getUserName", {"get", "user", "name", "getusername"}),
    ("user_id", {"user", "id", "user_id"}),
    ("@app.route", {"app", "route", "app.route"}),
    ("__init__", {"init"}),
    ("XMLParser", {"parser", "xmlparser"}),
    ("x", {"x"}),
    ("k8s", {"k8s"}),
    ("...", set()),
    ("", set()),
    ("a_ bc_İx", {"a_ bc_i̇x", "bc", "i̇x"}),  # pieces lower-cased by the host, then trimmed
    ("ΣΟΦΟΣ_ab", {"σοφος", "ab", "σοφος_ab"}),  # final sigma by the host's lower()
    ("caféBar", {"caf", "bar", "cafébar"}),     # the letter runs are ASCII
])
def test_decompose_compound(quembly, token, parts):
    assert quembly.Quembly._decompose_compound(token) == parts


@pytest.mark.parametrize("query,numbers", [
    ("line 42", [42]),
    ("line 120", [120, 120]),
    ("Lines: 7 and 300", [7, 300]),
    ("line1200", [1200]),
    ("line 99999", [99999]),
    ("error 50000 in 2024", [2024]),
    ("lines 10-20", [10]),
    ("no digits here", []),
    ("lines ٤٢٠", [420, 420]),
    ("LİNE 5 and ſ: liNeſ 6", [5, 6]),
    ("line\u3000:\u00a0 9", [9]),
    ("x123 123x 1²34 _456", []),
    ("line 0000000000000000000000000123", [123, 123]),
])
def test_extract_line_numbers(quembly, query, numbers):
    assert quembly.Quembly._extract_line_numbers(query) == numbers


def test_line_numbers_have_no_upper_bound(quembly):
    digits = "9" * 5000  # longer than the host's default limit for int() of a text
    assert quembly.Quembly._extract_line_numbers("line " + digits) == [10 ** 5000 - 1]
    assert quembly.Quembly._extract_line_numbers("line 1" + "0" * 1234) == [10 ** 1234]


@pytest.mark.parametrize("keywords,expected", [
    ({"auth"}, {"auth", "login", "authentication", "password", "token", "session", "oauth", "credentials",
                "sign_in_with_password", "jwt", "bcrypt", "verify"}),
    ({"memoize"}, {"memoize", "cache", "caching", "memoization", "decorator", "ttl"}),
    ({"Auth"}, {"Auth"}),
    (set(), set()),
    ({"json", "forgot"}, {"json", "jsonify", "response", "api", "parse", "data", "forgot", "reset", "forget",
                          "recover", "lost"}),
])
def test_expand_concepts(quembly, make, keywords, expected):
    q, _ = make()
    arg = set(keywords)
    out = q._expand_concepts(arg)
    assert out == expected and out is not arg and arg == keywords


def test_expand_concepts_reads_the_maps_through_the_instance(quembly, make):
    q, _ = make()
    q.CONCEPT_MAP = {"zz": {"y"}}
    q.SYNONYM_MAP = {}
    assert q._expand_concepts({"zz", "auth"}) == {"zz", "y", "auth"}


@pytest.mark.parametrize("query,intent", [
    ("Show me line 45", "line"),
    ("lines 5", "symbol"),
    ("underline 5", "symbol"),
    ("list all handlers", "broad"),
    ("where is the cache used", "usage"),
    ("which functions use redis", "usage"),
    ("which functions\nuse redis", "symbol"),
    ("which users", "symbol"),
    ("who calls save", "concept"),
    ("UserService", "symbol"),
    ("database connection pooling logic", "concept"),
    ("", "symbol"),
    ("show related code", "symbol"),
    ("SHOW ME the code", "broad"),
    ("line\u00a0٣", "line"),
])
def test_detect_query_intent(quembly, query, intent):
    assert quembly.Quembly._detect_query_intent(query) == intent


def test_static_operations_through_class_and_instance(quembly, make):
    q, _ = make()
    for name in ("_decompose_compound", "_extract_line_numbers", "_detect_query_intent"):
        assert getattr(q, name)("getUser line 120") == getattr(quembly.Quembly, name)("getUser line 120")


@pytest.mark.parametrize("name,bad", [
    ("_decompose_compound", 5), ("_extract_line_numbers", None), ("_detect_query_intent", b"x"),
    ("_expand_concepts", frozenset({"a"})), ("_expand_concepts", ["a"]), ("_get_chunk_text_bag", []),
])
def test_query_operation_arguments(quembly, make, name, bad):
    q, _ = make()
    argname = {"_decompose_compound": "token", "_expand_concepts": "keywords",
               "_get_chunk_text_bag": "chunk"}.get(name, "query")
    with pytest.raises(TypeError, match=f"Argument '{argname}' has incorrect type"):
        getattr(q, name)(bad)
    class Sub(str):
        pass
    if name in ("_decompose_compound", "_extract_line_numbers", "_detect_query_intent"):
        with pytest.raises(TypeError, match="expected str, got Sub"):
            getattr(q, name)(Sub("x"))
    with pytest.raises(TypeError):
        getattr(q, name)()
    with pytest.raises(TypeError):
        getattr(q, name)("a", "b")


# -- the host's `re` rules, compared with the host itself ----------------------------

def _batches(size=4000):
    for start in range(0, sys.maxunicode + 1, size):
        yield [chr(c) for c in range(start, min(start + size, sys.maxunicode + 1))]


def test_character_classes_match_the_host_for_every_code_point(quembly):
    Q = quembly.Quembly
    for chars in _batches():
        # \d, \s and the case-insensitive letters of "lines", and \b on either side
        q1 = " ".join(f"line {c}" for c in chars)
        q2 = " ".join(f"line{c}7 {c}ine 1 l{c}ne 2 li{c}e 3 lin{c} 4 line{c}5 {c}line 6" for c in chars)
        q3 = " ".join(f"{c}123{c} 4{c}56" for c in chars)
        for q in (q1, q2, q3):
            assert Q._extract_line_numbers(q) == Reference._extract_line_numbers(q), (ord(chars[0]),)
        q4 = " ".join(f"{c}all {c}call{c} lines{c}9 line{c}" for c in chars)
        parts = [f"{c}all{c}" for c in chars] + [f"x{c}call" for c in chars] + [f"line{c}{c}1" for c in chars]
        for q in [q4] + parts[:: max(1, len(parts) // 300)]:
            assert Q._detect_query_intent(q) == Reference._detect_query_intent(q), (ord(chars[0]), q[:20])


def test_query_operations_match_the_host_on_generated_queries(quembly):
    Q = quembly.Quembly
    rng = random.Random(1)
    for _ in range(3000):
        q = corpus.query(rng)
        assert Q._extract_line_numbers(q) == Reference._extract_line_numbers(q), q
        assert Q._detect_query_intent(q) == Reference._detect_query_intent(q), q
        for w in [q] + q.split():
            assert Q._decompose_compound(w) == Reference._decompose_compound(w), w


@pytest.mark.parametrize("head,unit,tail,n", [
    ("", "which ", "", 100000),
    ("which use", "x", "", 800000),
    ("", "line ", "", 100000),
    ("", "1", "x", 800000),
    ("", "show me ", "", 200000),
], ids=["which", "which-use", "line", "digits", "show-me"])
def test_query_patterns_take_linear_time(quembly, head, unit, tail, n):
    # The host's backtracking takes quadratic time on several of these (hours
    # at a few hundred thousand characters); the scan must stay linear.
    Q = quembly.Quembly

    def make(count):
        return head + unit * count + tail

    def scan(query):
        Q._detect_query_intent(query)
        Q._extract_line_numbers(query)

    assert_linear(scan, make, n)
    small = make(max(n // 400, 500))
    assert Q._detect_query_intent(small) == Reference._detect_query_intent(small)
    assert Q._extract_line_numbers(small) == Reference._extract_line_numbers(small)
