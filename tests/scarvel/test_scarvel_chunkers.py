"""Chunking: language detection, chunk records, whole-file and syntax-tree chunkers."""

import ast
import glob
import hashlib
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from fractions import Fraction

import pytest

from brivane_mcp.kelmora_coding import models
from brivane_mcp.kelmora_coding import scarvel as sc
from brivane_mcp.kelmora_coding.scarvel import PythonChunker, Scarvel, TextChunker


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def chunks_of(source, path="m.py"):
    return [c.to_dict() for c in PythonChunker().chunk_file(source, path)]


def layout(source):
    return [(c["type"], c["name"], c["start_line"], c["end_line"]) for c in chunks_of(source)]


def raw_lines(chunk):
    """The source lines behind a chunk's numbered content."""
    return re.split(r"(?:^| )line:-?\d+ ", chunk["content"])[1:]


# ---------------------------------------------------------------- detect_language

@pytest.mark.parametrize("path,language", [
    ("src/App.PY", "python"), ("notes.yml", "yaml"), ("a.yaml", "yaml"), ("page.htm", "other"),
    ("Makefile", "other"), ("archive.tar.gz", "other"), (".py", "other"), ("..py", "other"),
    (".bashrc", "other"), ("a/.hidden.py", "python"), ("dir.d/readme", "other"), ("x.", "other"),
    ("C:\\src\\main.rs", "rust"), ("a\\b.c/x", "other"), ("", "other"), ("lib.CPP", "cpp"),
    ("x.Md", "markdown"), ("a.\u212at", "kotlin"),  # KELVIN SIGN lower-cases to "k"
    ("a.\u0130", "other"),
])
def test_detect_language(path, language):
    assert sc.detect_language(path) == language


def test_detect_language_argument_check():
    with pytest.raises(TypeError, match=r"^Argument 'file_path' has incorrect type \(expected str, got int\)$"):
        sc.detect_language(1)
    with pytest.raises(TypeError, match="got PurePosixPath"):
        import pathlib
        sc.detect_language(pathlib.PurePosixPath("a.py"))


# ---------------------------------------------------------------- get_chunker

@pytest.mark.parametrize("language,cls", [
    ("python", PythonChunker), ("Python", TextChunker), ("javascript", TextChunker),
    ("other", TextChunker), ("", TextChunker),
])
def test_get_chunker(language, cls):
    chunker = Scarvel.get_chunker(language)
    assert type(chunker) is cls
    assert chunker is not Scarvel.get_chunker(language)
    assert type(Scarvel().get_chunker(language)) is cls  # static through an instance too


def test_get_chunker_reads_the_language_at_each_call(monkeypatch):
    class Lang:
        PYTHON = "py3"
    monkeypatch.setattr(models, "FileLanguage", Lang)
    assert type(Scarvel.get_chunker("py3")) is PythonChunker
    assert type(Scarvel.get_chunker("python")) is TextChunker


def test_get_chunker_argument_check():
    with pytest.raises(TypeError, match=r"^Argument 'language' has incorrect type \(expected str, got FileLanguage\)$"):
        Scarvel.get_chunker(models.FileLanguage.PYTHON)


# ---------------------------------------------------------------- _create_chunk

def make(content, start=1, **extra):
    return Scarvel()._create_chunk(content, "block", "n", start, start, "python", **extra).to_dict()


def test_numbered_content_and_hash():
    d = make("x = 1\n\ny = 2", 7)
    assert d["content"] == "line:7 x = 1 line:8  line:9 y = 2"
    assert len(d["content"]) == 33
    assert d["hash_id"] == sha("x = 1 y = 2")
    assert d["token_count"] == int(33 * models.TOKENS_PER_CHAR_RATIO)
    assert (d["type"], d["name"], d["start_line"], d["end_line"], d["language"]) == ("block", "n", 7, 7, "python")


@pytest.mark.parametrize("content,lines", [
    ("", []),
    ("a\n", ["a"]),
    ("a\r\nb", ["a", "b"]),
    ("a\r\rb", ["a", "", "b"]),
    ("a\x0cb", ["a", "b"]),
    ("a\x0bb\x1cc\x1dd\x1ee\x85f\u2028g\u2029h", list("abcdefgh")),
    ("a\n\n", ["a", ""]),
    ("\x1f\xa0", ["\x1f\xa0"]),  # white space, not line ends
])
def test_line_splitting(content, lines):
    d = make(content, 1)
    assert d["content"] == " ".join(f"line:{i + 1} {l}" for i, l in enumerate(lines))


@pytest.mark.parametrize("a,b,same", [
    ("x = 1\ny = 2", "  x =\t1\r\n\r\n  y = 2  \n", True),
    ("a\u3000b\u2028", "a b", True),
    ("x=1", "x = 1", False),
    ("a\u200bb", "a b", False),  # ZERO WIDTH SPACE is not white space
])
def test_hash_ignores_white_space_runs_only(a, b, same):
    assert (make(a)["hash_id"] == make(b)["hash_id"]) is same


@pytest.mark.parametrize("start,shown,stored", [
    (3.9, "line:3 a line:4 b", 3), (-2.5, "line:-2 a line:-1 b", -2), (True, "line:1 a line:2 b", 1),
    (Fraction(7, 2), "line:3 a line:4 b", 3), (2**70, f"line:{2**70} a line:{2**70 + 1} b", 2**70),
])
def test_line_number_conversion(start, shown, stored):
    d = make("a\nb", start)
    assert d["content"] == shown
    assert d["start_line"] == stored and type(d["start_line"]) is int


@pytest.mark.parametrize("ratio,expected", [(1, 16), (0.3, 4), (Fraction(1, 3), 5), (True, 16), (-0.3, -4)])
def test_token_count_reads_the_ratio_at_each_call(monkeypatch, ratio, expected):
    monkeypatch.setattr(models, "TOKENS_PER_CHAR_RATIO", ratio)
    d = make("hello world", 1)  # "line:1 hello world" is 18 code points
    assert len(d["content"]) == 18
    assert d["token_count"] == int(18 * ratio) and type(d["token_count"]) is int
    if ratio == 1:
        assert d["token_count"] == 18


def test_extra_fields_follow_the_record_fields(monkeypatch):
    seen = []
    monkeypatch.setattr(models, "CodeChunk", lambda **kw: seen.append(list(kw.items())) or "record")
    assert Scarvel()._create_chunk(content="a", chunk_type="t", name="n", start_line=1, end_line=1,
                                   language="python", signature="def f()", calls=[1]) == "record"
    assert [k for k, _ in seen[0]] == ["hash_id", "content", "type", "name", "start_line", "end_line",
                                      "language", "token_count", "signature", "calls"]
    assert seen[0][8][1] == "def f()"


@pytest.mark.parametrize("key", ["type", "hash_id", "token_count"])
def test_extra_field_repeating_a_record_key(monkeypatch, key):
    calls = []
    monkeypatch.setattr(models, "CodeChunk", lambda **kw: calls.append(kw))
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{key}'"):
        Scarvel()._create_chunk("a", "t", "n", 1, 1, "python", **{key: 1})
    assert calls == []


def test_codechunk_errors_propagate():
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        Scarvel()._create_chunk("a", "t", "n", 1, 1, "python", bogus=1)


@pytest.mark.parametrize("args,message", [
    ((1, "t", "n", 1, 1, "p"), "Argument 'content' has incorrect type (expected str, got int)"),
    (("a", None, "n", 1, 1, "p"), "Argument 'chunk_type' has incorrect type (expected str, got NoneType)"),
    (("a", "t", b"n", 1, 1, "p"), "Argument 'name' has incorrect type (expected str, got bytes)"),
    (("a", "t", "n", "1", 1, "p"), "Argument 'start_line' has incorrect type (expected int, got str)"),
    (("a", "t", "n", 1, None, "p"), "Argument 'end_line' has incorrect type (expected int, got NoneType)"),
    (("a", "t", "n", 1, 1, models.FileLanguage.PYTHON),
     "Argument 'language' has incorrect type (expected str, got FileLanguage)"),
])
def test_create_chunk_argument_checks(args, message):
    with pytest.raises(TypeError) as err:
        Scarvel()._create_chunk(*args)
    assert str(err.value) == message


def test_lone_surrogate_cannot_be_hashed():
    with pytest.raises(UnicodeEncodeError):
        make("a\udc80")


# ---------------------------------------------------------------- whole-file chunker

@pytest.mark.parametrize("path,name", [
    ("", "unknown"), ("a/b/c.txt", "c.txt"), ("dir/", ""), ("C:\\x\\y.txt", "C:\\x\\y.txt"), ("f", "f"),
])
def test_text_chunker_names(path, name):
    [chunk] = TextChunker().chunk_file("x", path)
    assert chunk.name == name


def test_text_chunker_whole_file():
    [empty] = TextChunker().chunk_file("")
    assert (empty.content, empty.start_line, empty.end_line, empty.token_count, empty.hash_id) == \
        ("", 1, 0, 0, hashlib.sha256(b"").hexdigest())
    assert (empty.type, empty.language, empty.name) == ("file", "text", "unknown")
    text = "".join(f"row {i}\n" for i in range(5000))
    result = TextChunker().chunk_file(text, "big.txt")
    assert type(result) is list and len(result) == 1
    assert (result[0].start_line, result[0].end_line) == (1, 5000)
    assert result[0].content.endswith("line:5000 row 4999")


def test_chunk_file_argument_checks():
    for chunker in (Scarvel(), TextChunker(), PythonChunker()):
        with pytest.raises(TypeError, match=r"^Argument 'content' has incorrect type \(expected str, got bytes\)$"):
            chunker.chunk_file(b"x")
        with pytest.raises(TypeError, match=r"^Argument 'file_path' has incorrect type \(expected str, got NoneType\)$"):
            chunker.chunk_file("x", None)
    with pytest.raises(NotImplementedError) as err:
        Scarvel().chunk_file(content="x", file_path="a.py")
    assert err.value.args == ()


# ---------------------------------------------------------------- Python chunk layout

@pytest.mark.parametrize("source", ["", "\n\n", "# only a comment\n\n# another\n"])
def test_nothing_to_chunk_falls_back_to_the_whole_file(source):
    [d] = chunks_of(source, "pkg/empty.py")
    assert (d["type"], d["name"], d["language"]) == ("file", "empty.py", "text")


@pytest.mark.parametrize("source", [
    "def f(:\n    pass\n", "if x:\npass\n", "x = 1\n  y = 2\n", "if x:\n\tif y:\n        pass\n\tpass\n",
    "x = 1\x00\n", "x = $\n", "\ufeffx = 1\n",
])
def test_source_that_does_not_parse(source):
    [d] = chunks_of(source, "a/bad.py")
    assert (d["type"], d["name"], d["start_line"], d["language"]) == ("file", "bad.py", 1, "text")


def test_parser_failures_other_than_syntax_errors_propagate():
    with pytest.raises((MemoryError, RecursionError)):
        PythonChunker().chunk_file("x = " + "-" * 100000 + "1\n")
    with pytest.raises(UnicodeEncodeError):
        PythonChunker().chunk_file("x = '\udc80'\n")


def test_single_import():
    assert layout("import os\n") == [("import", "block", 1, 1)]


def test_module_preamble_then_function():
    source = '"""Module."""\nimport os\nfrom sys import path\n\nA = 1\nB = [\n    2,\n]\n\n\ndef f():\n    """Doc."""\n'
    assert layout(source) == [("mixed", "block", 1, 8), ("function", "f", 11, 12)]


def test_assignments_are_grouped_by_a_hundred_lines():
    source = "".join(f"v{i} = {i}\n" for i in range(250))
    assert layout(source) == [("assignment", "block", 1, 100), ("assignment", "block", 101, 200),
                              ("assignment", "block", 201, 250)]


def test_one_long_statement_is_never_split():
    source = "if x:\n" + "".join(f"    y = {i}\n" for i in range(149)) + "z = 1\n"
    assert layout(source) == [("block", "block", 1, 150), ("assignment", "block", 151, 151)]


SHAPE = '''\
class Shape:
    """A shape."""
    sides = 0

    def area(self):
        print(self)
        return self.w * self.h

    def scale(self, f):
        self.w *= f
        self.h *= f
'''


def test_class_layout():
    assert layout(SHAPE) == [
        ("class", "Shape", 1, 11), ("assignment", "Shape.block", 2, 3),
        ("method", "Shape.area", 5, 7), ("block", "Shape.area.block", 6, 7),
        ("method", "Shape.scale", 9, 11), ("block", "Shape.scale.block", 10, 11),
    ]
    chunks = chunks_of(SHAPE)
    assert raw_lines(chunks[2]) == ["    def area(self):", "        print(self)", "        return self.w * self.h"]
    assert chunks[0]["signature"] == "" and chunks[0]["parameters"] == [] and chunks[0]["return_type"] == ""
    assert chunks[1]["signature"] is None and "parameters" in chunks[1]  # record defaults for grouped chunks


@pytest.mark.parametrize("body,expected", [
    ('    """Only a docstring."""\n', [("function", "f", 1, 2)]),
    ("    pass\n", [("function", "f", 1, 2)]),
    ("    ...\n", [("function", "f", 1, 2)]),
    ("    return 1\n", [("function", "f", 1, 2), ("block", "f.block", 2, 2)]),
    ("    import os\n", [("function", "f", 1, 2), ("import", "f.block", 2, 2)]),
])
def test_descending_into_a_single_statement_body(body, expected):
    assert layout("def f():\n" + body) == expected


def test_nesting_and_kinds():
    source = textwrap.dedent('''\
        def outer():
            def inner():
                return 1
            return inner

        def make():
            class Point:
                x = 0
            return Point

        class Outer:
            class Inner:
                def run(self):
                    a = 1
                    b = 2

        async def fetch():
            await go()

        @decorate
        @twice
        def wrapped():
            return 2

        if flag:
            def hidden():
                pass
        try:
            def guarded():
                pass
        except ImportError:
            pass
        ''')
    assert layout(source) == [
        ("function", "outer", 1, 4), ("method", "outer.inner", 2, 3), ("block", "outer.inner.block", 3, 3),
        ("block", "outer.block", 4, 4),
        ("function", "make", 6, 9), ("class", "make.Point", 7, 8), ("assignment", "make.Point.block", 8, 8),
        ("block", "make.block", 9, 9),
        ("class", "Outer", 11, 15), ("class", "Outer.Inner", 12, 15), ("method", "Outer.Inner.run", 13, 15),
        ("assignment", "Outer.Inner.run.block", 14, 15),
        ("function", "fetch", 17, 18),  # a lone expression statement: no descent
        ("function", "wrapped", 22, 23), ("block", "wrapped.block", 23, 23),
        ("block", "block", 25, 32),
    ]


def test_comments_inside_and_between_runs():
    source = "a = 1\n# inside\nb = 2\n\n# before the def\ndef f():\n    pass\n"
    chunks = chunks_of(source)
    assert [(c["start_line"], c["end_line"]) for c in chunks] == [(1, 3), (6, 7)]
    assert raw_lines(chunks[0]) == ["a = 1", "# inside", "b = 2"]


def test_crlf_and_cr_sources():
    crlf = chunks_of("x = 1\r\ny = 2\r\n\r\ndef f():\r\n    return x\r\n")
    lf = chunks_of("x = 1\ny = 2\n\ndef f():\n    return x\n")
    assert crlf == lf
    assert chunks_of("x = 1\ry = 2\r\rdef f():\r    return x\r") == lf


def test_form_feed_and_line_separators_do_not_shift_later_chunks():
    # The parser numbers lines at LF, CR and CR LF only; a form feed or U+2028
    # in a comment or string must not move the text of the chunks after it.
    source = ("# page one\x0c page two\n"
              "S = 'a\u2028b'\n"
              "\x0c\n"
              "def f():\n"
              "    return g(1)\n")
    chunks = chunks_of(source)
    assert [(c["type"], c["name"], c["start_line"], c["end_line"]) for c in chunks] == [
        ("assignment", "block", 2, 2), ("function", "f", 4, 5), ("block", "f.block", 5, 5)]
    assert chunks[1]["content"] == "line:4 def f(): line:5     return g(1)"
    assert chunks[2]["content"] == "line:5     return g(1)"
    assert chunks[1]["hash_id"] == sha("def f(): return g(1)")
    # Inside one chunk the numbered content still breaks at the form feed.
    assert chunks[0]["content"] == "line:2 S = 'a line:3 b'"


# ---------------------------------------------------------------- extractors

@pytest.mark.parametrize("source,signature", [
    ("def plain(x, y=2):\n    pass\n", "def plain(x, y=2)"),
    ("def typed(a: int, b: int = 0) -> int:\n    pass\n", "def typed(a: int, b: int=0) -> int"),
    ("async def fetch(url, /, timeout=10):\n    pass\n", "async def fetch(url, /, timeout=10)"),
    ("def first[T](xs: list[T]) -> T:\n    pass\n", "def first[T](xs: list[T]) -> T"),
    ("def f(\n    a,\n    b,\n):\n    pass\n", "def f(a, b)"),
    ("@retry(times = 3)\n@other\ndef f():\n    pass\n", "@retry(times=3)"),
    ("class K(Base):\n    pass\n", ""),
])
def test_signatures(source, signature):
    assert chunks_of(source)[0]["signature"] == signature


def test_method_signature_and_parameters():
    source = "class C:\n    def m(self, x: \"int\", *, flag=False) -> None:\n        pass\n"
    m = chunks_of(source)[1]
    assert m["signature"] == "def m(self, x: 'int', *, flag=False) -> None"
    assert m["parameters"] == [{"name": "self"}, {"name": "x", "type": "'int'"}]
    assert m["return_type"] == "None"


def test_only_ordinary_parameters_are_listed():
    d = chunks_of("def f(p, /, a, b=1, *args, c, d=2, **kw) -> list[int]:\n    pass\n")[0]
    assert d["parameters"] == [{"name": "a"}, {"name": "b"}]
    assert d["return_type"] == "list[int]"
    assert chunks_of("def f():\n    pass\n")[0]["return_type"] == ""


def test_calls_in_walk_order():
    source = ("def f():\n    print('hi', *args, sep=', ', **kw)\n    return foo(bar(a))(b).baz(x=1)\n"
              "\n\ndef g():\n    get_x()(y)\n    h()\n    k(*items, **options)\n")
    f, f_block, g, _ = chunks_of(source)
    assert f["calls"] == [
        {"target": "print", "line": 2, "parameters_passed": "'hi', *args, sep=', '"},
        {"target": "foo(bar(a))(b).baz", "line": 3, "parameters_passed": "x=1"},
        {"target": "foo(bar(a))", "line": 3, "parameters_passed": "b"},
        {"target": "foo", "line": 3, "parameters_passed": "bar(a)"},
        {"target": "bar", "line": 3, "parameters_passed": "a"},
    ]
    assert f_block["calls"] == f["calls"]
    assert g["calls"] == [
        {"target": "get_x()", "line": 7, "parameters_passed": "y"},
        {"target": "h", "line": 8, "parameters_passed": ""},
        {"target": "k", "line": 9, "parameters_passed": "*items"},
        {"target": "get_x", "line": 7, "parameters_passed": ""},
    ]


def test_class_calls_cover_bases_decorators_and_methods():
    source = ("@register(kind='x')\nclass C(make_base()):\n    @cached(1)\n    def m(self):\n"
              "        self.go()\n        return (lambda: 1)()\n")
    cls, method, block = chunks_of(source)
    assert [c["target"] for c in cls["calls"]] == ["make_base", "register", "cached", "self.go", "lambda: 1"]
    assert method["signature"] == "@cached(1)"
    assert method["start_line"] == 4
    assert method["calls"][0] == {"target": "cached", "line": 3, "parameters_passed": "1"}  # before the chunk
    assert [c["target"] for c in block["calls"]] == ["self.go", "lambda: 1"]


def test_unrenderable_call_is_dropped():
    deep = "+".join(["1"] * 3000)
    source = f"def f():\n    g({deep})\n    h(2)\n"
    f = chunks_of(source)[0]
    assert f["signature"] == "f"  # the whole definition cannot be rendered either
    assert [c["target"] for c in f["calls"]] == ["h"]


@pytest.mark.parametrize("body", [
    "return " + "+".join(["a"] * 600),  # too deep for the unparser
    "return 0x" + "f" * 4000,  # more decimal digits than str(int) allows
    "x = 0\n    return 0x" + "f" * 4000,
], ids=["deep", "long-literal", "long-literal-later"])
def test_signature_is_the_name_when_the_body_cannot_be_rendered(body):
    source = f"@deco\ndef f(a, b=1) -> int:\n    {body}\n"
    assert chunks_of(source)[0]["signature"] == "f"
    assert chunks_of(source.replace("@deco\n", ""))[0]["signature"] == "f"


def test_external_imports():
    source = textwrap.dedent('''\
        import os.path, sys
        from collections.abc import Mapping
        from . import sibling
        from .pkg import thing
        import numpy as np
        def f():
            import PIL.Image
            try:
                from __future__ import annotations
            except ImportError:
                import json
        match x:
            case 1:
                import zlib
        ''')
    chunks = PythonChunker().chunk_file(source)
    assert len(chunks) > 2
    assert chunks[0].external_imports == ["PIL", "__future__", "collections", "json", "numpy", "os", "sys", "zlib"]
    assert all(c.external_imports is chunks[0].external_imports for c in chunks)
    assert chunks_of("from . import a\nx = 1\n")[0]["external_imports"] == []


# ---------------------------------------------------------------- subclasses

class Recording(PythonChunker):
    def __init__(self):
        self.seen = []

    def _create_chunk(self, content, chunk_type, name, start_line, end_line, language, **extra):
        self.seen.append((content, chunk_type, name, start_line, end_line, language, sorted(extra)))
        return super()._create_chunk(content, chunk_type, name, start_line, end_line, language, **extra)


def test_subclass_override_is_called_with_raw_segments():
    rec = Recording()
    out = rec.chunk_file("x = 1\n\x0c\ndef f():\n    return 2\n", "a.py")
    assert [c.name for c in out] == ["block", "f", "f.block"]
    assert rec.seen[0] == ("x = 1", "assignment", "block", 1, 1, "python", ["calls", "external_imports"])
    assert rec.seen[1][:5] == ("def f():\n    return 2", "function", "f", 3, 4)
    assert rec.seen[1][6] == ["calls", "external_imports", "parameters", "return_type", "signature"]


def test_text_subclass_override():
    class Upper(TextChunker):
        def _create_chunk(self, **kw):
            return kw
    assert Upper().chunk_file("a\nb", "d/x.txt") == [
        dict(content="a\nb", chunk_type="file", name="x.txt", start_line=1, end_line=2, language="text")]


def test_syntax_error_anywhere_in_the_python_chunker_falls_back():
    class Raises(PythonChunker):
        def _create_chunk(self, *args, **kw):
            raise SyntaxError("from a subclass")
    [d] = Raises().chunk_file("x = 1\n", "p.py")
    assert d.type == "file"

    class Fails(PythonChunker):
        def _create_chunk(self, *args, **kw):
            raise KeyError("other")
    with pytest.raises(KeyError):
        Fails().chunk_file("x = 1\n")


def test_second_package_name_uses_its_own_models(tmp_path):
    pkg_dir = os.path.dirname(os.path.dirname(sc.__file__))
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {pkg_dir!r})
        from brivane_mcp.kelmora_coding import scarvel as a, models as ma
        from kelmora_coding import scarvel as b, models as mb
        assert a.Scarvel is not b.Scarvel
        [ca] = a.TextChunker().chunk_file("x")
        [cb] = b.Scarvel.get_chunker("python").chunk_file("x = 1")
        assert type(ca) is ma.CodeChunk and type(cb) is mb.CodeChunk
        print("ok")
        """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# ---------------------------------------------------------------- reference equality

def _ref_create(content, chunk_type, name, start_line, end_line, language, **extra):
    numbered = " ".join(f"line:{start_line + i} {l}" for i, l in enumerate(content.splitlines()))
    return models.CodeChunk(
        hash_id=hashlib.sha256(" ".join(content.split()).encode()).hexdigest(), content=numbered,
        type=chunk_type, name=name, start_line=start_line, end_line=end_line, language=language,
        token_count=int(len(numbered) * models.TOKENS_PER_CHAR_RATIO), **extra)


def _ref_text(content, file_path):
    name = file_path.split("/")[-1] if file_path else "unknown"
    return [_ref_create(content, "file", name, 1, len(content.splitlines()), "text")]


def _ref_render(node):
    try:
        return ast.unparse(node)
    except Exception:
        return None


def _ref_calls(node):
    out = []
    for n in ast.walk(node):
        if isinstance(n, ast.Call):
            try:
                parts = [ast.unparse(a) for a in n.args]
                parts += [f"{k.arg}={ast.unparse(k.value)}" for k in n.keywords if k.arg is not None]
                out.append({"target": ast.unparse(n.func), "line": getattr(n, "lineno", node.lineno),
                            "parameters_passed": ", ".join(parts)})
            except Exception:
                pass
    return out


def _ref_definition_fields(n):
    if not isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
        return "", [], ""
    try:
        signature = ast.unparse(n).split("\n")[0].rstrip(":")
    except Exception:
        signature = n.name
    params = []
    for a in n.args.args:
        p = {"name": a.arg}
        if a.annotation is not None and (t := _ref_render(a.annotation)) is not None:
            p["type"] = t
        params.append(p)
    returns = "" if n.returns is None else (_ref_render(n.returns) or "")
    return signature, params, returns


def _ref_python(content, file_path):
    try:
        tree = ast.parse(content)
        lines = re.split(r"\r\n|\r|\n", content)
        if lines and lines[-1] == "":
            lines.pop()
        imports = sorted({a.name.split(".")[0] for n in ast.walk(tree) if isinstance(n, ast.Import) for a in n.names}
                         | {n.module.split(".")[0] for n in ast.walk(tree)
                            if isinstance(n, ast.ImportFrom) and n.level == 0 and n.module})
        chunks = []

        def seg(a, b):
            return "\n".join(lines[a - 1:b])

        def process(nodes, prefix=""):
            buf = []

            def flush():
                if not buf:
                    return
                kinds = {"import" for b in buf if isinstance(b, (ast.Import, ast.ImportFrom))}
                kinds |= {"assignment" for b in buf if isinstance(b, ast.Assign)}
                kind = kinds.pop() if len(kinds) == 1 else ("mixed" if kinds else "block")
                s, e = buf[0].lineno, max(b.end_lineno for b in buf)
                chunks.append(_ref_create(seg(s, e), kind, f"{prefix}.block" if prefix else "block", s, e, "python",
                                          calls=[c for b in buf for c in _ref_calls(b)], external_imports=imports))
                buf.clear()

            for n in nodes:
                if isinstance(n, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                    flush()
                    kind = "class" if isinstance(n, ast.ClassDef) else ("method" if prefix else "function")
                    name = f"{prefix}.{n.name}" if prefix else n.name
                    signature, params, returns = _ref_definition_fields(n)
                    chunks.append(_ref_create(seg(n.lineno, n.end_lineno), kind, name, n.lineno, n.end_lineno,
                                              "python", signature=signature, parameters=params,
                                              return_type=returns, calls=_ref_calls(n), external_imports=imports))
                    if len(n.body) > 1 or not isinstance(n.body[0], (ast.Pass, ast.Expr)):
                        process(n.body, name)
                else:
                    buf.append(n)
                    if buf[-1].end_lineno - buf[0].lineno + 1 >= 100:
                        flush()
            flush()

        process(tree.body)
        return chunks or _ref_text(content, file_path)
    except SyntaxError:
        return _ref_text(content, file_path)


def _corpus():
    root = sysconfig.get_paths()["stdlib"]
    files = sorted(glob.glob(os.path.join(root, "**", "*.py"), recursive=True))
    return files[::7]


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: os.path.relpath(p, sysconfig.get_paths()["stdlib"]))
def test_equal_to_reference_on_the_standard_library(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            text = f.read()
    except (UnicodeDecodeError, OSError):
        pytest.skip("not UTF-8")
    got = [c.to_dict() for c in PythonChunker().chunk_file(text, path)]
    assert got == [c.to_dict() for c in _ref_python(text, path)]


@pytest.mark.parametrize("source", [
    "x = 1\r\ny = f(2)\r",
    "def f():\n    '''a\x0cb\u2028c'''\n    return g(\n        1,\n    )\n",
    "class A:\n    def f(self): return [g(i) for i in h()]\n    x = lambda: k()\n",
    "def f(a: 'x' = 1, *b: int) -> 'y':\n    yield from z(*a, **b)\n",
    "@a.b(c)\nasync def f[T: int, *Ts](x: T) -> T:\n    async with m() as n:\n        await n(x=f'{x!r:>{w}}')\n",
    "match p:\n    case {'k': v} if v(1):\n        w(2)\n",
    "f(1.5, 1e400, b'x', u'y', None, True, 10**0, -1, ..., (1,), 'a\\'b\"c', 3 .real, g(h(i)))\n",
    pytest.param("def f():\n    return g(a" + ".b" * 2000 + ", 1) + a" + ".b" * 2000 + "()\n", id="deep-dotted"),
    pytest.param("def f():\n    return h(0x" + "f" * 4000 + ") + k(1)\n", id="long-literal"),
])
def test_equal_to_reference_on_small_sources(source):
    got = [c.to_dict() for c in PythonChunker().chunk_file(source, "s.py")]
    assert got == [c.to_dict() for c in _ref_python(source, "s.py")]
