import importlib
import logging
import os
import sys
import types

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The retriever imports the coding vector store's class when it loads.  Where
# that module is not built, a stand-in provides the name so the retriever can
# be tested with small fakes; the end-to-end tests skip then.
try:
    importlib.import_module("brivane_mcp.kelmora_coding.nimbrel")
    HAVE_NIMBREL = True
except ImportError:
    HAVE_NIMBREL = False
    _stub = types.ModuleType("brivane_mcp.kelmora_coding.nimbrel")

    class Nimbrel:  # noqa: D401 - stand-in
        """Stand-in for the coding vector store class (name only)."""

    _stub.Nimbrel = Nimbrel
    sys.modules[_stub.__name__] = _stub

from brivane_mcp.kelmora_coding import quembly as _quembly  # noqa: E402


class FakeStore:
    """The coding context store's read used by the retriever."""

    def __init__(self, contexts=None):
        self.contexts = {} if contexts is None else contexts
        self.calls = []

    def _load_agent_data(self, agent_id, data_type):
        self.calls.append((agent_id, data_type))
        return list(self.contexts.get(agent_id, []))


class FakeVectors:
    """The coding vector store's map and client."""

    def __init__(self, vectors=None, embedding_client=None):
        self.vectors = {} if vectors is None else vectors
        self.embedding_client = embedding_client
        self.calls = []

    def _load_vectors(self, agent_id):
        self.calls.append(agent_id)
        return self.vectors.get(agent_id, {})


class FakeClient:
    """Returns a fixed vector, or raises `error`."""

    def __init__(self, vector=None, error=None):
        self.vector = [1.0, 0.0] if vector is None else vector
        self.error = error
        self.texts = []

    def embed(self, text):
        self.texts.append(text)
        if self.error is not None:
            raise self.error
        return list(self.vector)


@pytest.fixture
def quembly():
    return _quembly


@pytest.fixture
def make():
    """make(contexts, vectors=None, client=None) -> (native, reference) over the same fakes."""
    from quembly_reference import Reference

    def build(contexts=None, vectors=None, client=None, agent="a"):
        store = FakeStore({agent: contexts or []})
        vec = FakeVectors({agent: vectors or {}}, client or FakeClient())
        q = _quembly.Quembly(store, vec)
        ref = Reference(store, vec, concept_map=_quembly.Quembly.CONCEPT_MAP,
                        synonym_map=_quembly.Quembly.SYNONYM_MAP)
        return q, ref

    return build


@pytest.fixture
def warnings_of():
    """Collects the retriever logger's records."""

    class Collect(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.records = []

        def emit(self, record):
            self.records.append(record)

    handler = Collect()
    log = logging.getLogger("brivane_mcp.kelmora_coding.quembly")
    log.addHandler(handler)
    yield handler.records
    log.removeHandler(handler)
