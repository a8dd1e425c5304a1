import sys

import pytest

from brivane_mcp.kelmora_coding import drosk as _drosk
from brivane_mcp.kelmora_coding import tarnwick as _tarnwick


@pytest.fixture
def tarnwick():
    return _tarnwick


@pytest.fixture
def store(tmp_path):
    return _drosk.CodingContextStore(root_path=str(tmp_path / "coding"))


@pytest.fixture
def tw(store):
    return _tarnwick.Tarnwick(store)


@pytest.fixture
def seed(store):
    """Writes an agent's list ("file_contexts" or "coding_sessions") exactly as given."""

    def write(agent, records, which="file_contexts"):
        store._save_agent_data(agent, which, records)
        return records

    return write


@pytest.fixture
def no_history(monkeypatch):
    """Both ways to the history module fail to import."""
    monkeypatch.setitem(sys.modules, "brivane_mcp.kelmora.marvish", None)
    monkeypatch.setitem(sys.modules, "kelmora.marvish", None)

