import pytest

from client_env import CLIENT_VARIABLES, TLS_VARIABLES, clear_client_env


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    """No client setting leaks in from the developer's environment."""
    clear_client_env(monkeypatch, CLIENT_VARIABLES + TLS_VARIABLES)


@pytest.fixture
def make_client(emb, capsys):
    """Builds a client and drops its start-up notices from the captured output."""

    def make(*args, **kwargs):
        client = emb.RemoteEmbeddingClient(*args, **kwargs)
        capsys.readouterr()
        return client

    return make
