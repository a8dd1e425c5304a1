import pytest

from brivane_mcp.kelmora import lomber as _lomber


class RecordingStore:
    """A memory store that records every call as (name, args, [(keyword, value), ...]),
    keywords in the order given, and answers from `answers` (a value, or a callable
    given the call's arguments)."""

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
