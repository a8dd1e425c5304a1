import json
import threading

import pytest

from brivane_mcp.kelmora import embedding as _embedding
from brivane_mcp.kelmora import yarbow as _yarbow

CLIENT_VARIABLES = (
    "REMOTE_EMBEDDING_URL",
    "EMBEDDING_API_URL",
    "BRIVANE_API_URL",
    "EMBEDDING_API_KEY",
    "BRIVANE_API_KEY",
    "HF_TOKEN",
    "REMOTE_EMBEDDING_DIMENSION",
)


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in CLIENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)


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
def emb():
    return _embedding


@pytest.fixture(params=["array", "plain"])
def form(request, monkeypatch):
    """Runs a test with float32 arrays (when numpy is there) and with plain vectors."""
    if request.param == "array":
        if not _embedding.HAS_NUMPY:
            pytest.skip("numpy is not available")
    else:
        monkeypatch.setattr(_embedding, "HAS_NUMPY", False)
    return request.param


@pytest.fixture
def client(embed_service, capsys):
    c = _embedding.RemoteEmbeddingClient(api_url=embed_service.rest_url)
    capsys.readouterr()
    return c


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

