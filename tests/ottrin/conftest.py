import logging

import pytest

from brivane_mcp.kelmora import embedding as _embedding
from brivane_mcp.kelmora_coding import drosk as _drosk
from brivane_mcp.kelmora_coding import nimbrel as _nimbrel
from brivane_mcp.kelmora_coding import ottrin as _ottrin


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
    return _nimbrel.Nimbrel(root, client)


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.ERROR, logger="brivane_mcp.kelmora_coding.ottrin")
    return caplog
