"""Loading the retriever module and constructing the retriever."""

import inspect
import subprocess
import sys
import textwrap

import pytest

from quembly_fakes import FakeStore, FakeVectors


def test_imported_names_and_module_constants(quembly):
    from brivane_mcp.kelmora import embedding
    from brivane_mcp.kelmora_coding import drosk, fennock, nimbrel

    assert quembly.RemoteEmbeddingClient is embedding.RemoteEmbeddingClient
    assert quembly.CodingContextStore is drosk.CodingContextStore
    assert quembly.Nimbrel is nimbrel.Nimbrel
    assert quembly.retrieve_path is fennock.retrieve_path
    assert quembly.logger.name == "brivane_mcp.kelmora_coding.quembly"
    assert quembly.Quembly.__module__ == "brivane_mcp.kelmora_coding.quembly"
    assert quembly.Quembly.__bases__ == (object,)
    public = {n for n in vars(quembly) if not n.startswith("__")}
    assert public == {"RemoteEmbeddingClient", "CodingContextStore", "Nimbrel", "retrieve_path", "logger",
                      "_STOP_WORDS", "_BROAD_INTENT_SIGNALS", "Quembly"}


@pytest.mark.parametrize("given", [None, 0, "", [], False])
def test_a_falsy_client_means_the_vector_store_client(quembly, given):
    store, vec = FakeStore(), FakeVectors(embedding_client="shared")
    q = quembly.Quembly(store, vec, given)
    assert q.store is store and q.yarbow is vec and q.embedding_client == "shared"
    assert list(vars(q)) == ["store", "yarbow", "embedding_client"]


def test_a_truthy_client_is_kept_and_nothing_is_type_tested(quembly):
    q = quembly.Quembly(1, "two", embedding_client=[3])
    assert (q.store, q.yarbow, q.embedding_client) == (1, "two", [3])
    q2 = quembly.Quembly(store=None, yarbow=FakeVectors(embedding_client=None))
    assert q2.embedding_client is None


def test_a_vector_store_without_a_client_attribute_fails(quembly):
    with pytest.raises(AttributeError, match="embedding_client"):
        quembly.Quembly(FakeStore(), object())
    with pytest.raises(TypeError):
        quembly.Quembly(FakeStore())


def _load_with(setup):
    script = textwrap.dedent(
        f"""
        import sys, types
        {setup}
        try:
            import brivane_mcp.kelmora_coding.quembly
        except ImportError as e:
            print("ImportError", e.__cause__ or e)
        else:
            print("loaded")
        """
    )
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60).stdout


def test_loading_fails_without_a_sibling_module_or_name():
    assert _load_with("sys.modules['brivane_mcp.kelmora_coding.fennock'] = None").startswith("ImportError")
    out = _load_with("m = types.ModuleType('brivane_mcp.kelmora_coding.nimbrel')\n"
                     "        sys.modules[m.__name__] = m")
    assert out.startswith("ImportError") and "Nimbrel" in out


def test_docstrings_and_signatures(quembly):
    Q = quembly.Quembly
    assert Q.__doc__
    for name in ("search", "_decompose_compound", "_extract_line_numbers", "_expand_concepts",
                 "_detect_query_intent", "_hybrid_search_chunks", "_get_chunk_text_bag"):
        # help() heads each with its signature; the docstring follows without repeating it.
        doc = getattr(Q, name).__doc__
        assert doc and not doc.startswith(name + "("), name
        inspect.signature(getattr(Q, name))
    assert ("top_k: int = 5, hybrid_alpha: float = 0.55, file_paths_filter: list | None = None"
            in inspect.signature(Q.search).format(quote_annotation_strings=False))
