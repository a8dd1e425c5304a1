"""The builder's pattern scanners against the host's `re`."""

import random
import re
import sys

import pytest

from growth import assert_linear

# Each pattern with the flags it is used with.
PATTERNS = [
    (r"[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)", 0),
    (r"[a-z]+|[A-Z][a-z]*", 0),
    (r"@(\w+[\.\w]*)", 0),
    (r"@\w+[\.\w]*(?:\([^)]*\))?", 0),
    (r"\.(?:query|insert|update|delete|select|from)\s*\(\s*['\"](\w+)['\"]", 0),
    (r"\.(?:query|insert|update|delete)\s*\(\s*['\"](\w+)['\"]", 0),
    (r"@\w+\.route\s*\(\s*['\"]([^'\"]+)['\"]", 0),
    (r"methods\s*=\s*\[([^\]]+)\]", 0),
    (r"'(\w+)'", 0),
    (r"(?:from|import)\s+([\w.]+)", 0),
    (r"(?:raise|except)\s+(\w+)", 0),
    (r"(\w+)\.(\w+)\s*\(", 0),
    (r"\b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\b", 0),
    (r"\b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\b", re.IGNORECASE),
    (r"\b(bcrypt|jwt|token|hash|encrypt|password)\b", re.IGNORECASE),
    (r"\b(cache|ttl|memoize|lru)\b", re.IGNORECASE),
    (r"\b(rate|throttle|limit)\b", re.IGNORECASE),
    (r"\b(email|send_email|smtp)\b", re.IGNORECASE),
]
SEARCHED = r"\.(?:query|insert|update|delete)\s*\("  # only tested for a match anywhere


def host(pattern, flags, text):
    if pattern == SEARCHED:
        return [True] if re.search(pattern, text) else []
    return re.findall(pattern, text, flags)


ALL = PATTERNS + [(SEARCHED, 0)]

# Pieces that sit on the edges of the patterns and of \w, \s and case.
SPACES = [" ", "\t", "\n", "\r\n", "\x0b", "\x0c", "\x1c", "\x85", "\xa0", "\u2028", "\u3000", "\u200b", "  "]
WORDS = ["a", "ab", "Ab", "AB", "ABc", "aBC", "HTTPServer", "x1", "_", "__init__", "\u00e9", "Caf\u00e9", "\u00df",
         "\u0130", "\u0131", "\u017f", "\u212a", "\u00b2", "\u0663", "\u540d", "\u0301", "\U0001d400", "\U0001F600",
         "\ud800", "self", "cls", "db", "app", "users", "int"]
WORDS_CI = ["JWT", "jwt", "Api", "api", "sql", "HTTP", "REST", "OAuth", "oauth", "TTL", "ttl", "Redis", "CORS",
            "\u017fql", "ap\u0131", "AP\u0130", "re\u017ft", "bcrypt", "token", "Token", "hash", "encrypt", "password",
            "cache", "memoize", "lru", "rate", "throttle", "limit", "rate_limit", "email", "send_email", "SMTP",
            "Send_Email", "emails"]
KEYWORDS = ["query", "insert", "update", "delete", "select", "from", "import", "raise", "except", "route",
            "methods", "reimport", "fromage"]
PUNCT = ["@", ".", "..", "(", ")", "[", "]", "'", '"', "=", "/", ",", "-", "<", ">", ":", "$"]


def corpus(seed, count):
    rnd = random.Random(seed)
    pools = [SPACES, WORDS, WORDS_CI, KEYWORDS, PUNCT, PUNCT]
    for _ in range(count):
        yield "".join(rnd.choice(rnd.choice(pools)) for _ in range(rnd.randint(0, 40)))


FIXED = [
    "", "@app.route('/api/users/<int:id>', methods=['GET', 'POST'])",
    "@app.route(\"/x\")\n@login_required\ndef f(): raise ValueError('x')",
    "db.query('users', id); db.select ( \"orders\" ); x.from('t'); y.delete(\"a')",
    "methods=[]] methods = [ 'a' , 'b'] methods=['c'", "@a(b(c)d) @e( @f.g.h(", "from . import x; reimport  cache",
    "except  (A, B): raise", "x.y.z() a.b ( self.c() cls.d()", "FooBar Foo_Bar FooB ABC Abc1 Abc\u00e9 \u00e9Abc",
    "@'x' 'y'z' ''", "JWT_token api.x \u212aey API2 \u017fql",
]


def test_every_scanner_equals_host_re_on_generated_text(ottrin):
    texts = FIXED + list(corpus(11, 3000))
    for text in texts:
        for pattern, flags in ALL:
            assert ottrin._findall(pattern, text) == host(pattern, flags, text), (pattern, text)


def template(ch):
    """Each pattern's class and case positions, filled with one code point."""
    return (f"@{ch}a.route({ch}'{ch}x') .query({ch}'a{ch}') .from('{ch}') methods{ch}=[{ch}]"
            f" from{ch}a{ch}.b raise{ch}{ch} '{ch}' a{ch}.{ch}b{ch}( A{ch}b Ab{ch} Ab{ch}Cd {ch}Ab"
            f" {ch}pi ap{ch} jw{ch} {ch}ql {ch}ttl{ch} ra{ch}e {ch}end_email to{ch}en lru{ch};")


def test_scanners_over_a_sample_of_code_points(ottrin):
    cps = list(range(0x800)) + list(range(0x800, sys.maxunicode + 1, 97))
    text = "".join(template(chr(cp)) for cp in cps)
    for pattern, flags in ALL:
        assert ottrin._findall(pattern, text) == host(pattern, flags, text), pattern


# The patterns that decide \w, \s, \b and case, and a text putting every
# code point in those positions.
CLASS_PATTERNS = [
    (r"'(\w+)'", 0),
    (r"(?:raise|except)\s+(\w+)", 0),
    (r"\b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\b", 0),
    (r"\b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\b", re.IGNORECASE),
    (r"\b(bcrypt|jwt|token|hash|encrypt|password)\b", re.IGNORECASE),
]


def test_classes_and_case_over_every_code_point(ottrin):
    text = "".join(f"'{c}'raise{c}a {c}Ab{c} {c}pi ap{c} {c}ql to{c}en;" for c in map(chr, range(sys.maxunicode + 1)))
    for pattern, flags in CLASS_PATTERNS:
        assert ottrin._findall(pattern, text) == host(pattern, flags, text), pattern


def test_long_unclosed_runs_stay_linear(ottrin):
    # Many openings without their closing character: each scan must stay a
    # single pass, not one pass per opening (the host's engine is quadratic here).
    piece = "methods=[ @a.route('x @b( .query( '"
    small = piece * 300
    for pattern, flags in ALL:
        assert ottrin._findall(pattern, small) == host(pattern, flags, small)

    def scan(text):
        for pattern, _ in ALL:
            ottrin._findall(pattern, text)

    assert_linear(scan, lambda n: piece * n, 10000)


def test_probe_refuses_unknown_patterns(ottrin):
    with pytest.raises(ValueError):
        ottrin._findall("x+", "xx")
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type"):
        ottrin._findall("'(\\w+)'", None)
