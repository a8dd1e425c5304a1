import pytest

from brivane_mcp.kelmora import wendrel as _wendrel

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
def vector_env(embed_service, shared_client_at):
    """The loopback service as the shared embedding client's endpoint, with no
    shared client before or after the test."""
    pytest.importorskip("brivane_mcp.kelmora.embedding")
    pytest.importorskip("brivane_mcp.kelmora.yarbow")
    shared_client_at(embed_service.rest_url)
    return embed_service
