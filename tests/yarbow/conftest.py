import json
import threading

import pytest

from brivane_mcp.kelmora import embedding as _embedding
from brivane_mcp.kelmora import yarbow as _yarbow


@pytest.fixture(autouse=True)
def clean_env(no_client_env):
    pass


@pytest.fixture(autouse=True)
def no_shared_state():
    """Every test starts and ends without a shared store or shared client."""
    _yarbow.reset_yarbow()
    _embedding.reset_embedding_client()
    yield
    _yarbow.reset_yarbow()
    _embedding.reset_embedding_client()


@pytest.fixture
def yb():
    return _yarbow


@pytest.fixture
def client(loopback_client):
    return loopback_client()


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "root")


@pytest.fixture
def store(root, client):
    return _yarbow.LocalYarbow(root, embedding_client=client)


class FixedClient:
    """A small client: fixed vectors per text (zeros for an unknown text), its
    own cosine rule, and a record of what it was asked."""

    def __init__(self, vectors=None, fail=(), dimension=3):
        self.vectors = dict(vectors or {})
        self.fail = set(fail)
        self.dimension = dimension
        self.lock = threading.Lock()
        self._cache = {}
        self.embedded = []

    def embed(self, text):
        self.embedded.append(text)
        if type(text) is not str:
            raise TypeError(f"Argument 'text' has incorrect type (expected str, got {type(text).__name__})")
        if text in self.fail:
            raise RuntimeError(f"cannot embed {text}")
        return _embedding.create_vector(list(self.vectors.get(text, [0.0] * self.dimension)))

    def cosine_similarity(self, a, b):
        return _cos(a, b)


def _cos(a, b):
    a = list(a.tolist()) if hasattr(a, "tolist") else list(a)
    b = list(b.tolist()) if hasattr(b, "tolist") else list(b)
    na = sum(x * x for x in a) ** 0.5
    nb = sum(x * x for x in b) ** 0.5
    if na == 0 or nb == 0:
        return 0.0
    return sum(x * y for x, y in zip(a, b)) / (na * nb)


@pytest.fixture
def fixed_client():
    return FixedClient
