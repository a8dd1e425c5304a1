"""Text rules of the bridge against the host's own str methods."""
import hashlib
import random
import re
import sys

import pytest

import _probe as p

ALL = range(sys.maxunicode + 1)


def _host_mask():
    out = bytearray(len(ALL))
    for c in ALL:
        ch = chr(c)
        out[c] = ch.isspace() | (ch.isalnum() << 1) | ((len(("a" + ch + "a").splitlines()) > 1) << 2)
    return bytes(out)


def test_char_properties_equal_host_for_every_code_point():
    mine, host = p.char_property_masks(), _host_mask()
    assert len(mine) == len(host) == 0x110000
    if mine != host:
        bad = [hex(c) for c in ALL if mine[c] != host[c]][:20]
        pytest.fail(f"differs at {bad}")


# Characters that matter to line, space and word rules, mixed with ordinary text
# of several scripts and lone surrogates.
SPECIAL = [
    "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029",
    " ", "\t", "\xa0", "\u3000", "\u200b", "\ufeff", "\u180e", "\x1f",
    "a", "Z", "9", "_", "-", ".", "é", "ß", "Ω", "ж", "ع", "中", "ｱ", "٣", "Ⅻ", "𝔘", "😀",
    "\ud800", "\udfff", "\u0301", "'", "/", "\\", "\x00",
]


def _corpus(seed, n=400):
    rng = random.Random(seed)
    out = ["", " ", "\r\n", "\n\n", "a\r\rb", "x\r\n\ny", "  lead and trail  "]
    for _ in range(n):
        k = rng.randrange(0, 30)
        parts = []
        for _ in range(k):
            r = rng.random()
            if r < 0.6:
                parts.append(rng.choice(SPECIAL))
            else:
                parts.append(chr(rng.randrange(0, 0x110000)))
        out.append("".join(parts))
    return out


CORPUS = _corpus(1)


def test_splitlines_equal_host():
    for s in CORPUS:
        assert p.splitlines(s) == s.splitlines(), repr(s)


@pytest.mark.parametrize("s, want", [
    ("a\rb\r\nc\nd", ["a", "b", "c", "d"]),
    ("a\x0bb\x85c\u2028d", ["a\x0bb\x85c\u2028d"]),  # only LF, CR, CR LF split source
    ("a\n", ["a"]),
    ("\n", [""]),
    ("", []),
])
def test_split_source_lines(s, want):
    assert p.split_source_lines(s) == want


def test_collapse_ws_and_chunk_hash_equal_host():
    for s in CORPUS:
        collapsed = " ".join(s.split())
        assert p.collapse_ws(s) == collapsed, repr(s)
        try:
            data = collapsed.encode("utf-8")
        except UnicodeEncodeError:
            with pytest.raises(UnicodeEncodeError):
                p.chunk_hash(s)
        else:
            assert p.chunk_hash(s) == hashlib.sha256(data).hexdigest(), repr(s)


def test_chunk_hash_of_texts_longer_than_its_buffer():
    # Long texts go to the digest in pieces: a piece may end inside a run of
    # blanks or just before a wide character.
    rng = random.Random(5)
    words = ["def", "x", "é", "中文", "😀", " ", "  \t", "\n", "\u3000", "\x85"]
    texts = ["".join(rng.choice(words) for _ in range(n)) for n in (5000, 20000, 40000)]
    texts += [" " * 70000 + "a" + " " * 3, "a" + " " * 16383 + "b", "é" * 9000 + " z"]
    for s in texts:
        assert p.chunk_hash(s) == hashlib.sha256(" ".join(s.split()).encode("utf-8")).hexdigest()


def test_chunk_hash_refuses_a_surviving_surrogate():
    # A surrogate surrounded by blanks survives collapsing and cannot be encoded.
    with pytest.raises(UnicodeEncodeError):
        p.chunk_hash(" \ud800 ")
    assert p.chunk_hash(" a \t b ") == hashlib.sha256(b"a b").hexdigest()


def test_safe_id_equal_host_regex():
    rx = re.compile(r"[^\w\-]")
    samples = [s for s in CORPUS if s]
    # One sample per block of code points, so every script is met.
    samples += ["".join(chr(c) for c in range(b, min(b + 256, 0x110000))) for b in range(0, 0x110000, 256)]
    for s in samples:
        assert p.safe_id(s) == rx.sub("_", s), repr(s)


@pytest.mark.parametrize("bad, exc", [("", ValueError), (b"x", TypeError), (3, TypeError)])
def test_safe_id_refuses(bad, exc):
    with pytest.raises(exc, match="agent_id"):
        p.safe_id(bad)


def test_safe_id_neutralises_path_parts():
    for s in ["..", "../etc", "a/b", "/abs", "a\\b", "a\x00b", "~root"]:
        out = p.safe_id(s)
        assert "/" not in out and "\\" not in out and "\x00" not in out and out not in (".", "..")
