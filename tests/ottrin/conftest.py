import logging

import pytest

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
def clean_env(no_client_env):
    """No client setting leaks in from the developer's environment."""


@pytest.fixture
def client(loopback_client):
    """A client of the loopback service without a cache, its notices dropped."""
    return loopback_client(dimension=8, cache_embeddings=False)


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
