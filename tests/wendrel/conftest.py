import pytest

from brivane_mcp.kelmora import wendrel as _wendrel

CLIENT_VARIABLES = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "BRIVANE_API_URL", "EMBEDDING_API_KEY",
                    "BRIVANE_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION")


@pytest.fixture
def wd():
    return _wendrel


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def store(root):
    return _wendrel.LocalWendrel(root)


@pytest.fixture
def view(store):
    """The memory folder view over the store."""
    lomber = pytest.importorskip("brivane_mcp.kelmora.lomber")
    return lomber.LocalLomber(store)


@pytest.fixture
def fixed_ids(monkeypatch, wd):
    """Make the store's next ids the given UUID texts, in order."""
    import uuid

    def use(*ids):
        queue = [uuid.UUID(i) for i in ids]
        monkeypatch.setattr(wd.uuid, "uuid4", lambda: queue.pop(0))

    return use


@pytest.fixture
def vector_env(monkeypatch, embed_service):
    """The loopback service as the shared embedding client's endpoint, with no
    shared client before or after the test."""
    embedding = pytest.importorskip("brivane_mcp.kelmora.embedding")
    pytest.importorskip("brivane_mcp.kelmora.yarbow")
    for name in CLIENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    embedding.reset_embedding_client()
    yield embed_service
    embedding.reset_embedding_client()
