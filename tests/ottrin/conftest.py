import importlib
import logging
import sys
import types

import pytest

from brivane_mcp.kelmora import embedding as _embedding
from brivane_mcp.kelmora_coding import drosk as _drosk

try:
    _nimbrel = importlib.import_module("brivane_mcp.kelmora_coding.nimbrel")
except ImportError:  # not built in this tree: a stand-in lets the builder load
    _nimbrel = None
    _stub = types.ModuleType("brivane_mcp.kelmora_coding.nimbrel")
    _stub.Nimbrel = type("Nimbrel", (), {})
    sys.modules[_stub.__name__] = _stub

from brivane_mcp.kelmora_coding import ottrin as _ottrin


def real_nimbrel():
    if _nimbrel is None:
        pytest.skip("the coding vector store module is not built")
    return _nimbrel


class FakeVectors:
    """A vector store that keeps vectors in memory and records its calls."""

    def __init__(self, embedding_client=None, stored=None):
        self.embedding_client = embedding_client
        self.stored = dict(stored or {})
        self.calls = []

    def get_vector(self, agent_id, hash_id):
        self.calls.append(("get_vector", agent_id, hash_id))
        return self.stored.get(hash_id)

    def add_vector_raw(self, agent_id, hash_id, vector):
        self.calls.append(("add_vector_raw", agent_id, hash_id, vector))
        self.stored[hash_id] = list(vector)


class FakeStore:
    """A store that records its calls and answers with a receipt."""

    def __init__(self, receipt="receipt"):
        self.calls = []
        self.receipt = receipt

    def cache_chunk(self, chunk_data):
        self.calls.append(("cache_chunk", chunk_data))

    def store_file_chunks(self, **kwargs):
        self.calls.append(("store_file_chunks", kwargs))
        if self.receipt == "receipt":
            return {"file_path": kwargs["file_path"], "message": f"File chunks stored. Count: {len(kwargs['chunks'])}"}
        return self.receipt


class FakeClient:
    """An embedding client whose batch answers are chosen by the test."""

    def __init__(self, answer=None):
        self.batches = []
        self.answer = answer

    def embed_batch(self, texts):
        self.batches.append(list(texts))
        if isinstance(self.answer, BaseException):
            raise self.answer
        if callable(self.answer):
            return self.answer(texts)
        return [[float(i + 1), 0.5] for i in range(len(texts))]


@pytest.fixture
def ottrin():
    return _ottrin


@pytest.fixture
def Ottrin():
    return _ottrin.Ottrin


@pytest.fixture
def builder():
    """A builder with inert components, for the chunk-level operations."""
    return _ottrin.Ottrin(None, None, embedding_client=object())


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    """No client setting leaks in from the developer's environment."""
    for name in ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "BRIVANE_API_URL", "EMBEDDING_API_KEY",
                 "BRIVANE_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "store")


@pytest.fixture
def client(embed_service, capsys):
    """A client of the loopback service without a cache, its notices dropped."""
    c = _embedding.RemoteEmbeddingClient(api_url=embed_service.rest_url, dimension=8, cache_embeddings=False)
    capsys.readouterr()
    return c


@pytest.fixture
def store(root):
    return _drosk.CodingContextStore(root)


@pytest.fixture
def vectors(root, client):
    return real_nimbrel().Nimbrel(root, client)


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.ERROR, logger="brivane_mcp.kelmora_coding.ottrin")
    return caplog
