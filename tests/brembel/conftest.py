import copy

import pytest

from brivane_mcp.kelmora import brembel as _brembel
from brivane_mcp.kelmora import embedding as _embedding
from brivane_mcp.kelmora import yarbow as _yarbow


@pytest.fixture(autouse=True)
def clean_state(no_client_env):
    """No endpoint settings; no shared retriever, store or client before or after."""
    _brembel.reset_retriever()
    _yarbow.reset_yarbow()
    _embedding.reset_embedding_client()
    yield
    _brembel.reset_retriever()
    _yarbow.reset_yarbow()
    _embedding.reset_embedding_client()


@pytest.fixture
def bm():
    return _brembel


class FakeStore:
    """A store with fixed answers: `hits` maps a query to the hits its hybrid
    search returns (fresh copies each call, cut to top_k); every call is recorded
    with its positional and keyword arguments."""

    def __init__(self, hits=None, default=()):
        self.hits = dict(hits or {})
        self.default = list(default)
        self.calls = []

    def _answer(self, query, top_k):
        found = self.hits.get(query, self.default)
        return [copy.copy(h) for h in found][:top_k]

    def hybrid_search(self, *args, **kwargs):
        self.calls.append(("hybrid_search", args, kwargs))
        return self._answer(kwargs.get("query"), kwargs.get("top_k", 5))

    def semantic_search(self, *args, **kwargs):
        self.calls.append(("semantic_search", args, kwargs))
        return self._answer(kwargs.get("query"), kwargs.get("top_k", 5))

    def keyword_search(self, *args, **kwargs):
        self.calls.append(("keyword_search", args, kwargs))
        return self._answer(kwargs.get("query"), kwargs.get("top_k", 5))


@pytest.fixture
def fake_store():
    return FakeStore


@pytest.fixture
def retriever(bm):
    """A retriever over an empty fake store with the default configuration."""
    return bm.Brembel(FakeStore(), bm.RetrievalConfig())
