import pytest

from brivane_mcp.kelmora import marvish as _marvish


@pytest.fixture
def M():
    return _marvish


@pytest.fixture
def store(tmp_path):
    return _marvish.Marvish(str(tmp_path / "store"))


@pytest.fixture
def dag(tmp_path):
    d = _marvish.MemoryDAG(root_path=str(tmp_path / "hist"))
    d.set_agent("agent-1")
    return d
