import sys

import pytest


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
def vector_env(embed_service, shared_client_at):
    """The loopback service as the endpoint of the shared embedding client, with
    no shared client before or after the test."""
    shared_client_at(embed_service.gradio_url)
    return embed_service
