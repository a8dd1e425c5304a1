import pytest

from recording_store import RecordingStore

from brivane_mcp.kelmora import lomber as _lomber


@pytest.fixture
def lb():
    return _lomber


@pytest.fixture
def recording():
    return RecordingStore


@pytest.fixture
def view_of(lb):
    """A LocalLomber over a new recording store answering `answers`."""

    def make(**answers):
        store = RecordingStore(**answers)
        return lb.LocalLomber(store), store

    return make
