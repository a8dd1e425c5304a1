import json
import logging
import os

import pytest

from brivane_mcp.kelmora_coding import nimbrel as _nimbrel

LOGGER = "brivane_mcp.kelmora_coding.nimbrel"


class FixedClient:
    """A small client: `embed` answers a list per text and records the texts."""

    def __init__(self, vector=None, error=None):
        self.vector = vector or [0.25, -0.5, 1.0]
        self.error = error
        self.texts = []

    def embed(self, text):
        self.texts.append(text)
        if self.error:
            raise self.error
        return list(self.vector)


@pytest.fixture
def nm():
    return _nimbrel


@pytest.fixture
def root(tmp_path):
    return tmp_path / "store"


@pytest.fixture
def client():
    return FixedClient()


@pytest.fixture
def make_client():
    """The small client class: make_client(vector=..., error=...)."""
    return FixedClient


@pytest.fixture
def store(root, client):
    return _nimbrel.Nimbrel(str(root), client)


@pytest.fixture
def vfile(root):
    """Path of an agent's vectors.json (agent ids given here must be safe already)."""
    return lambda agent="a": root / "agents" / agent / "vectors.json"


@pytest.fixture
def read_json(vfile):
    return lambda agent="a": json.loads(vfile(agent).read_text(encoding="utf-8"))


@pytest.fixture
def logs(caplog):
    """The store's log records as (level, message)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def get():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]

    return get


@pytest.fixture
def service_client(no_client_env, loopback_client):
    """A real client on the loopback service (no cache file), its notices dropped."""
    return loopback_client()


@pytest.fixture
def tree():
    """Every file and folder under a path, relative, sorted ([] when it does not exist)."""

    def walk(path):
        out = []
        for dirpath, dirnames, filenames in os.walk(path):
            for n in dirnames + filenames:
                out.append(os.path.relpath(os.path.join(dirpath, n), path))
        return sorted(out)

    return walk
