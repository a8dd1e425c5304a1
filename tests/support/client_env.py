"""The settings the embedding client reads from the environment, and a way to clear them."""

CLIENT_VARIABLES = ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_URL", "BRIVANE_API_URL", "EMBEDDING_API_KEY",
                    "BRIVANE_API_KEY", "HF_TOKEN", "REMOTE_EMBEDDING_DIMENSION")

# Certificate locations the client's TLS set-up honours.
TLS_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR")


def clear_client_env(monkeypatch, names=CLIENT_VARIABLES):
    """Removes every client setting (for the test's duration) so none leaks in from the developer's shell."""
    for name in names:
        monkeypatch.delenv(name, raising=False)
