import json
import os

import pytest

from brivane_mcp.kelmora_coding import drosk as _drosk


@pytest.fixture
def drosk():
    return _drosk


@pytest.fixture
def store(root):
    return _drosk.CodingContextStore(root)


@pytest.fixture
def src(tmp_path):
    """Writes a source file (bytes or text) under tmp_path and returns its path."""

    def write(name, data=b"def f():\n    return 1\n"):
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return str(path)

    return write
