import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from brivane_mcp.kelmora import embedding as _embedding  # noqa: E402
from brivane_mcp.kelmora_coding import pelvane as _pelvane  # noqa: E402

@pytest.fixture
def pelvane():
    return _pelvane


@pytest.fixture
def shared_client_on_service(monkeypatch, no_client_env, embed_service):
    """The process-wide embedding client is made anew, against the loopback service."""
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    monkeypatch.setattr(_embedding, "_embedding_client_singleton", None)
    yield
    _embedding.reset_embedding_client()


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "coding")


@pytest.fixture
def api(shared_client_on_service, root, capsys):
    """A real Pelvane on a scratch root; the client's notices dropped."""
    p = _pelvane.Pelvane(root_path=root)
    capsys.readouterr()
    return p


@pytest.fixture
def py_file(tmp_path):
    path = tmp_path / "src" / "shop.py"
    path.parent.mkdir(exist_ok=True)
    path.write_text(
        "import os\n"
        "from json import dumps\n\n\n"
        "class Cart:\n"
        "    def add(self, item):\n"
        "        self.items.append(item)\n"
        "        return dumps(item)\n\n\n"
        "def save_cart(cart, path):\n"
        "    data = cart.add('x')\n"
        "    os.replace(path, path + '.bak')\n"
        "    return data\n"
    )
    return str(path)
