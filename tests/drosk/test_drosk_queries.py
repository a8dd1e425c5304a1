"""Symbol references, the import listing (and its scanner against the host's re), and importers."""

import random
import re
import sys

import pytest

IMPORT_PATTERN = r"(?:line:\d+\s+)?(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))"


def host_matches(text):
    return [(m.start(), m.end(), m.group(1), m.group(2)) for m in re.finditer(IMPORT_PATTERN, text, re.MULTILINE)]


def c(name=None, content="", keywords=None, **extra):
    out = {"content": content, "start_line": extra.pop("start_line", 1)}
    if name is not None:
        out["name"] = name
    if keywords is not None:
        out["keywords"] = keywords
    out.update(extra)
    return out


# ---------------------------------------------------------------- symbol references

@pytest.fixture
def indexed(store):
    store._save_agent_data("a", "file_contexts", [
        {"file_path": "src/./a.py", "chunks": [
            c("load_config", "def load_config(): pass", type="function", end_line=3),
            c("LOAD", "LOAD = 1"),
            c("other", "x = load()"),                      # content only: a.py is selected
            c(None, "unnamed"),
        ]},
        {"file_path": "src/b.py", "chunks": [
            c("helper", "y = load()"),                     # content only, b.py not selected
            c("cache_fill", "pass", keywords=["Cache", "fill"]),
        ]},
        {"file_path": "src/c.py"},                         # no chunks at all
    ])
    store._global_index = {"Loader": ["src/a.py"], "unrelated": ["src/b.py"]}
    return store


def refs(report):
    return [(r["file_path"], r["chunk_name"], r["match_reason"]) for r in report["references"]]


def test_references_by_name_keyword_and_usage(indexed):
    report = indexed.find_symbol_references("a", "load")
    assert refs(report) == [("src/./a.py", "load_config", "usage"), ("src/./a.py", "LOAD", "definition"),
                            ("src/./a.py", "other", "usage")]
    assert (report["symbol"], report["total_references"], report["files_matched"]) == ("load", 3, 1)
    first = report["references"][0]
    assert first == {"file_path": "src/./a.py", "chunk_name": "load_config", "chunk_type": "function",
                     "start_line": 1, "end_line": 3, "context": "def load_config(): pass", "match_reason": "usage"}
    assert report["references"][1]["chunk_type"] == "unknown" and report["references"][1]["end_line"] == 0

    report = indexed.find_symbol_references("a", "CACHE")
    assert refs(report) == [("src/b.py", "cache_fill", "keyword")]
    assert report["symbol"] == "CACHE"


def test_empty_symbol_matches_every_chunk(indexed):
    report = indexed.find_symbol_references("a", "")
    assert [r["match_reason"] for r in report["references"]] == ["usage"] * 3 + ["definition"] + ["usage"] * 2
    assert report["references"][3]["chunk_name"] == "unknown"
    assert (report["total_references"], report["files_matched"]) == (6, 2)


def test_index_symbol_inside_the_query_selects_its_files(indexed):
    indexed._global_index = {"load": ["src/a.py"]}
    assert refs(indexed.find_symbol_references("a", "x = load")) == [("src/./a.py", "other", "usage")]
    indexed._global_index = {}
    assert refs(indexed.find_symbol_references("a", "x = load")) == []


@pytest.mark.parametrize("length, context_length", [(200, 200), (201, 203)])
def test_reference_context_is_cut_after_200_characters(store, length, context_length):
    content = "\u00e9" * (length - 1) + "q"
    store._save_agent_data("a", "file_contexts", [{"file_path": "x.py", "chunks": [c("q", content)]}])
    [ref] = store.find_symbol_references("a", "q")["references"]
    assert len(ref["context"]) == context_length
    assert ref["context"] == (content if length <= 200 else content[:200] + "...")


# ---------------------------------------------------------------- import listing

@pytest.fixture
def imports(store):
    store._save_agent_data("a", "file_contexts", [
        {"file_path": "b.py", "chunks": [
            c("m", "line:3 from os import path line:4 import os.path as p", start_line=3),
            c("n", "line:9 import os line:10 import sys", start_line=9),
            {"start_line": 12},                               # no content
            c("k", "reimport x; from \u540d\u524d.sub import y", start_line=20),
        ]},
        {"file_path": "empty.py"},
    ])
    return store


def test_file_imports(imports):
    assert imports.get_file_imports("a", "./a/../b.py") == [
        {"raw": "line:3 from os import", "module": "os", "type": "from_import", "line": 3},
        {"raw": "line:4 import os.path", "module": "os.path", "type": "direct_import", "line": 3},
        {"raw": "line:10 import sys", "module": "sys", "type": "direct_import", "line": 9},
        {"raw": "import x", "module": "x", "type": "direct_import", "line": 20},
        {"raw": "from \u540d\u524d.sub import", "module": "\u540d\u524d.sub", "type": "from_import", "line": 20},
    ]
    assert imports.get_file_imports("a", "empty.py") == []
    assert imports.get_file_imports("a", "c.py") == []


def test_import_content_that_is_not_text_fails(store):
    store._save_agent_data("a", "file_contexts", [{"file_path": "b.py", "chunks": [{"content": 5}]}])
    with pytest.raises(TypeError):
        store.get_file_imports("a", "b.py")


# Characters that sit on the edges of \w, \d and \s.
SPACES = [" ", "\t", "\n", "\r", "\r\n", "\x0b", "\x0c", "\x1c", "\x1f", "\x85", "\xa0", "\u2028", "\u3000", "  "]
DIGITS = ["3", "42", "\u0663", "\uff13", "\u00b2", "\u2167", "\u00bd", "0"]
WORDS = ["os", "os.path", "a_b", "\u00e9t\u00e9", "\u540d\u524d", "x1", "\u01c5", "\u00b2x", "_", ".", "..a.",
         "\U0001d400", "\U0001F600", "\ud800", "as", "-", "*", ",", "(", "import", "from", "imports", "fromage",
         "reimport", "line:", "line", "Line:", "IMPORT", "\u0130mport"]


def statement(rnd):
    """A numbered import statement, sometimes with one piece left out."""
    parts = ["line:", rnd.choice(DIGITS), rnd.choice(SPACES)] if rnd.random() < 0.6 else []
    if rnd.random() < 0.5:
        parts += ["from", rnd.choice(SPACES), rnd.choice(WORDS), rnd.choice(SPACES), "import"]
    else:
        parts += ["import", rnd.choice(SPACES), rnd.choice(WORDS)]
    if rnd.random() < 0.3:
        del parts[rnd.randrange(len(parts))]
    return "".join(parts)


def corpus(seed, count):
    rnd = random.Random(seed)
    noise = SPACES + DIGITS + WORDS
    for _ in range(count):
        yield "".join(statement(rnd) if rnd.random() < 0.4 else rnd.choice(noise) for _ in range(rnd.randint(1, 30)))


def test_scanner_equals_host_re_on_generated_text(drosk):
    texts = list(corpus(7, 4000))
    texts += ["line:3 from os import path line:4 import os.path as p", "line:1line:2 import x",
              "line:12\u2028\u2028from  a.b \u3000import", "from a import b import c", "line:5 from x.y z import",
              "from\nfrom a import", "importimport x", "line:\u0663\u0664 import \u0663", ""]
    for text in texts:
        assert drosk._scan_imports(text) == host_matches(text), repr(text)


def test_scanner_classes_over_every_code_point(drosk):
    """Each code point in the \\d, \\s and \\w positions of the pattern, in blocks."""
    for lo in range(0, sys.maxunicode + 1, 0x8000):
        cps = [chr(cp) for cp in range(lo, min(lo + 0x8000, sys.maxunicode + 1))]
        text = ";".join(f"line:{ch} import a{ch};import{ch}b" for ch in cps)
        assert drosk._scan_imports(text) == host_matches(text), hex(lo)


# ---------------------------------------------------------------- importers

@pytest.fixture
def importers(store):
    store._save_agent_data("a", "file_contexts", [
        {"file_path": "one.py", "chunks": [
            c("a", "x = 1"), c("b", "  line:2 from Sub import X  ", start_line=2), c("c", "import pkg.sub", start_line=5)]},
        {"file_path": "two.py", "chunks": [c("a", "line:1 x = subtle_import")]},        # "import" not followed by a blank
        {"file_path": "three.py", "chunks": [c("a", "line:1 import os"), c("b", "line:2 import pkg.sub")]},
        {"file_path": "four.py"},
    ])
    return store


@pytest.mark.parametrize("module, expected", [
    ("pkg.sub", [("one.py", "line:2 from Sub import X", 2), ("three.py", "line:2 import pkg.sub", 1)]),
    ("PKG", [("one.py", "import pkg.sub", 5), ("three.py", "line:2 import pkg.sub", 1)]),
    ("os", [("three.py", "line:1 import os", 1)]),
    ("", [("one.py", "line:2 from Sub import X", 2), ("three.py", "line:1 import os", 1)]),
    ("pkg.", [("one.py", "line:2 from Sub import X", 2), ("three.py", "line:1 import os", 1)]),
    ("subtle", []),
])
def test_importers(importers, module, expected):
    got = importers.find_importers("a", module)
    assert [(e["file_path"], e["import_statement"], e["line"]) for e in got] == expected
    assert all(list(e) == ["file_path", "import_statement", "line"] for e in got)


@pytest.mark.parametrize("call, name", [
    (lambda s: s.find_symbol_references("a", None), "symbol"),
    (lambda s: s.get_file_imports(1, "x.py"), "agent_id"),
    (lambda s: s.find_importers("a", b"os"), "module_name"),
])
def test_argument_types(store, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(store)
