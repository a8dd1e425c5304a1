import os
import sys
from importlib.abc import MetaPathFinder

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))


class _HideNumpy(MetaPathFinder):
    """Makes `import numpy` fail, as on a machine without it."""

    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


if os.environ.get("BRIVANE_HIDE_NUMPY") == "1":
    for _name in [n for n in sys.modules if n == "numpy" or n.startswith("numpy.")]:
        del sys.modules[_name]
    sys.meta_path.insert(0, _HideNumpy())


@pytest.fixture(scope="session")
def _embed_server():
    from embed_service import EmbedService

    with EmbedService() as svc:
        yield svc


@pytest.fixture
def embed_service(_embed_server):
    """The loopback embedding service, with its switches and records reset."""
    _embed_server.reset()
    yield _embed_server
    _embed_server.reset()
