import importlib
import sys

import pytest

from grisby_util import CLIENT_VARIABLES


@pytest.fixture(scope="session")
def gb():
    """The self-check module.  Loading it puts a folder at the front of the
    import path; the path is given back afterwards so other tests see theirs."""
    saved = list(sys.path)
    try:
        return pytest.importorskip("brivane_mcp.kelmora.grisby")
    finally:
        sys.path[:] = saved


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    """A working folder of its own; the scratch store's folder in it."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work / ".kelmora_test_data"


@pytest.fixture
def answer(monkeypatch):
    """Feed `text` (a line, or an exception to raise) to the prompt; the prompts shown are recorded."""
    prompts = []

    def use(text):
        def fake_input(prompt=""):
            prompts.append(prompt)
            if isinstance(text, BaseException):
                raise text
            return text

        monkeypatch.setattr("builtins.input", fake_input)
        return prompts

    return use


@pytest.fixture
def vector_env(monkeypatch, embed_service):
    """The loopback service as the endpoint of the shared embedding client, with
    no shared client before or after the test."""
    embedding = importlib.import_module("brivane_mcp.kelmora.embedding")
    for name in CLIENT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.gradio_url)
    embedding.reset_embedding_client()
    yield embed_service
    embedding.reset_embedding_client()
