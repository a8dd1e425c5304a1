import pytest

from brivane_mcp.kelmora import halvick as _halvick


class RecordingStore:
    """A memory store (or folder view) that records every call as
    (name, args, [(keyword, value), ...]), keywords in the order given, and
    answers from `answers` (a value, or a callable given the call's arguments)."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, list(kwargs.items())))
            answer = self.answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer

        return call

    def names(self):
        return [c[0] for c in self.calls]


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
