import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from brivane_mcp.kelmora_coding import quembly as _quembly  # noqa: E402
from quembly_fakes import FakeClient, FakeStore, FakeVectors  # noqa: E402,F401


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
