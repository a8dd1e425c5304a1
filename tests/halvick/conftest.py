import pytest

from recording_store import RecordingStore

from brivane_mcp.kelmora import halvick as _halvick


@pytest.fixture
def hv():
    return _halvick


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def fake(hv, root):
    """A Halvick on a tmp root whose store and folder view are recording fakes
    answering the given maps: fake(store={...}, fs={...})."""

    def make(store=None, fs=None):
        h = hv.Halvick(root)
        h.store = RecordingStore(**(store or {}))
        h.fs = RecordingStore(**(fs or {}))
        return h

    return make


@pytest.fixture
def fresh_slot(hv, monkeypatch, tmp_path):
    """No shared instance before or after the test; the working folder is a tmp folder."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(hv, "_halvick", None)
    yield tmp_path
