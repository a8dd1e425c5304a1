"""inspect.signature() and help() on the extension modules' functions, methods and classes.

Each native callable is compared with the same callable written in Python
(annotations read as strings, as the native side holds them).
"""
import inspect
import pydoc
from annotationlib import Format

import pytest

import _probe as p
from brivane_mcp.kelmora_coding import fennock, scarvel


# The Python forms.
def retrieve_path(tree_data: dict, index_data: dict, query: str) -> list[list[dict]]: ...
def _find_path_to_node(current_node: dict, target_id: str, current_path: list | None = None) -> list[dict] | None: ...
def detect_language(file_path: str) -> str: ...
def get_chunker(language: str) -> Scarvel: ...  # noqa: F821


class ContextTreeBuilder:
    def __init__(self) -> None: ...
    def build(self, chunks: list[dict], file_path: str = '') -> dict: ...
    def _truncate_content(self, content: str, max_length: int = 500) -> str: ...


class FlowNode:
    def __init__(self, node_type: str, content: str, line_number: int, scope_variables: list | None = None) -> None: ...


class BSTIndex:
    def _search_recursive(self, node: BSTNode | None, key: str) -> list[str]: ...  # noqa: F821


class Chunker:
    def chunk_file(self, content: str, file_path: str = '') -> list: ...
    def _create_chunk(self, content: str, chunk_type: str, name: str, start_line: int,
                      end_line: int, language: str, **extra: object) -> CodeChunk: ...  # noqa: F821


def signature_named(a: int, b: object = p.SIGNATURE_DEFAULT, *rest, c: str = "x", d: object = (1, 2), **kw) -> None: ...
def signature_positional(arg0: int, arg1: int, /) -> int: ...
def signature_shown_default(n: int = 7) -> int: ...


CASES = [
    ("module function", lambda: fennock.retrieve_path, retrieve_path),
    ("default None", lambda: fennock._find_path_to_node, _find_path_to_node),
    ("module function (scarvel)", lambda: scarvel.detect_language, detect_language),
    ("method on the class", lambda: fennock.ContextTreeBuilder.build, ContextTreeBuilder.build),
    ("bound method", lambda: fennock.ContextTreeBuilder().build, ContextTreeBuilder().build),
    ("int default", lambda: fennock.ContextTreeBuilder._truncate_content, ContextTreeBuilder._truncate_content),
    ("private method", lambda: fennock.BSTIndex._search_recursive, BSTIndex._search_recursive),
    ("__init__", lambda: fennock.FlowNode.__init__, FlowNode.__init__),
    ("class call", lambda: fennock.FlowNode, FlowNode),
    ("class call, no arguments", lambda: fennock.ContextTreeBuilder, ContextTreeBuilder),
    ("static method", lambda: scarvel.Scarvel.get_chunker, get_chunker),
    ("method of a per-load class", lambda: scarvel.PythonChunker.chunk_file, Chunker.chunk_file),
    ("bound **kwargs method", lambda: scarvel.Scarvel.get_chunker("python")._create_chunk, Chunker()._create_chunk),
    ("stored default objects, *args, keyword-only, **kwargs", lambda: p.signature_named, signature_named),
    ("positional-only", lambda: p.signature_positional, signature_positional),
    ("default shown as text", lambda: p.signature_shown_default, signature_shown_default),
]


@pytest.mark.parametrize("native, python", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_signature_matches_python_form(native, python):
    got = inspect.signature(native())
    assert got == inspect.signature(python, annotation_format=Format.STRING)
    assert inspect.signature(native(), annotation_format=Format.STRING) == got


def test_stored_default_is_the_object_itself():
    params = inspect.signature(p.signature_named).parameters
    assert params["b"].default is p.SIGNATURE_DEFAULT
    assert [q.kind for q in params.values()] == [
        inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.POSITIONAL_OR_KEYWORD,
        inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.KEYWORD_ONLY,
        inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.VAR_KEYWORD]


def test_default_text_that_is_no_literal_is_refused_not_evaluated():
    with pytest.raises(ValueError, match=r"not a literal: compute\(\)"):
        inspect.signature(p.signature_unreadable_default)
    # help() falls back to its own heading instead of failing.
    assert "signature_unreadable_default(...)" in pydoc.render_doc(p.signature_unreadable_default, renderer=pydoc.plaintext)


def test_doc_is_the_docstring_after_the_signature():
    # help() heads a function with its signature: __doc__ does not repeat it.
    text = "Build the Code Flow structure and Index from chunks.\nReturns a dict with 'tree' and 'index'."
    assert fennock.ContextTreeBuilder.build.__doc__ == text
    assert fennock.ContextTreeBuilder().build.__doc__ == text
    assert fennock.ContextTreeBuilder.__doc__ == "Builds a Code Flow Tree and BST Index from pre-chunked data."
    assert p.signature_positional.__doc__ is None
    # With several overloads the heading shows the first: __doc__ keeps them all.
    doc = p.signature_overloaded.__doc__
    assert "signature_overloaded(n: int) -> int" in doc and "signature_overloaded(s: str) -> str" in doc
    assert "An int." in doc and "A str." in doc


@pytest.mark.parametrize("obj, heading", [
    (fennock.retrieve_path,
     "retrieve_path(tree_data: dict, index_data: dict, query: str) -> list[list[dict]]"),
    (fennock.ContextTreeBuilder().build, "build(chunks: list[dict], file_path: str = '') -> dict"),
    (scarvel.Scarvel, "get_chunker(language: str) -> Scarvel"),
    (fennock.ContextTreeBuilder, "build(self, chunks: list[dict], file_path: str = '') -> dict"),
    (fennock, "detect_language(file_path: str) -> str"),
], ids=["function", "bound method", "static method", "method", "module"])
def test_help_heading_shows_parameters(obj, heading):
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert "(...)" not in text
    assert any(line.strip(" |") == heading for line in text.splitlines())


def test_plain_functions_and_bound_methods_do_not_bind():
    f = fennock.retrieve_path
    assert type(f).__get__(f, object(), object) is f
    b = fennock.ContextTreeBuilder().build
    assert type(b).__get__(b, None, object) is b

    class Holder:
        g = f
    assert Holder().g is f and Holder.g is f


def test_installing_again_keeps_the_first_getters():
    types_ = [type(fennock.retrieve_path), type(fennock.ContextTreeBuilder.build),
              type(fennock.ContextTreeBuilder().build)]
    before = [t.__dict__["__signature__"] for t in types_]
    p.install_exception_translators()
    assert [t.__dict__["__signature__"] for t in types_] == before
