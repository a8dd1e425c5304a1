import pytest

from brivane_mcp.kelmora import embedding as _embedding

CLIENT_VARIABLES = (
    "REMOTE_EMBEDDING_URL",
    "EMBEDDING_API_URL",
    "BRIVANE_API_URL",
    "EMBEDDING_API_KEY",
    "BRIVANE_API_KEY",
    "HF_TOKEN",
    "REMOTE_EMBEDDING_DIMENSION",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
)


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    """No client setting leaks in from the developer's environment."""
    for name in CLIENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def emb():
    return _embedding


@pytest.fixture(params=["array", "plain"])
def form(request, monkeypatch):
    """Runs a test with the array form (when numpy is there) and the plain form.

    The module reads HAS_NUMPY at every call, so the plain form can be chosen
    even where numpy is installed.
    """
    if request.param == "array":
        if not _embedding.HAS_NUMPY:
            pytest.skip("numpy is not available")
    else:
        monkeypatch.setattr(_embedding, "HAS_NUMPY", False)
    return request.param


@pytest.fixture
def make_client(emb, capsys):
    """Builds a client and drops its start-up notices from the captured output."""

    def make(*args, **kwargs):
        client = emb.RemoteEmbeddingClient(*args, **kwargs)
        capsys.readouterr()
        return client

    return make
