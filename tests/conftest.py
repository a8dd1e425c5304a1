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


# With every fast path off (BRIVANE_PLAIN=1, bridge/fast_path.h) the plain
# paths must pass the same tests.  A test marked `fast_paths("...")` is
# skipped there, the reason named: it tests a fast path itself (that it is
# taken, what it keeps, the identity of kept objects), what a fast path adds
# beyond what the plain path promises, or a scale the plain path cannot reach
# in the suite's time.  Where one assertion alone is of that kind, the test
# runs and makes that assertion only while FAST (tests/support/fast_paths.py).
from fast_paths import FAST  # noqa: E402

PLAIN = not FAST


def pytest_configure(config):
    config.addinivalue_line("markers", "fast_paths(reason): tests what only a fast path does or reaches (the "
                                       "reason says what); skipped under BRIVANE_PLAIN=1")


def pytest_collection_modifyitems(config, items):
    for item in items:
        mark = item.get_closest_marker("fast_paths")
        if mark is None:
            continue
        reason = mark.args[0] if mark.args else mark.kwargs.get("reason")
        if not reason:
            raise pytest.UsageError(f"{item.nodeid}: fast_paths needs a reason (what only the fast path does)")
        if PLAIN:
            item.add_marker(pytest.mark.skip(reason=f"every fast path is off (BRIVANE_PLAIN=1): {reason}"))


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


@pytest.fixture
def emb():
    from brivane_mcp.kelmora import embedding

    return embedding


@pytest.fixture
def no_client_env(monkeypatch):
    """No embedding client setting leaks in from the developer's environment."""
    from client_env import clear_client_env

    clear_client_env(monkeypatch)


@pytest.fixture(params=["array", "plain"])
def form(request, monkeypatch, emb):
    """Runs a test with the array form (when numpy is there) and the plain form.

    The embedding module reads HAS_NUMPY at every call, so the plain form can be
    chosen even where numpy is installed.
    """
    if request.param == "array":
        if not emb.HAS_NUMPY:
            pytest.skip("numpy is not available")
    else:
        monkeypatch.setattr(emb, "HAS_NUMPY", False)
    return request.param


@pytest.fixture
def loopback_client(emb, embed_service, capsys):
    """Builds a client of the loopback service (extra keywords passed on), its notices dropped."""

    def make(**kwargs):
        client = emb.RemoteEmbeddingClient(api_url=embed_service.rest_url, **kwargs)
        capsys.readouterr()
        return client

    return make


@pytest.fixture
def shared_client_at(monkeypatch, no_client_env, emb):
    """shared_client_at(url): the shared embedding client is made anew against `url`;
    no shared client is left after the test."""
    used = []

    def use(url):
        monkeypatch.setenv("REMOTE_EMBEDDING_URL", url)
        emb.reset_embedding_client()
        used.append(url)

    yield use
    if used:
        emb.reset_embedding_client()


@pytest.fixture
def root(tmp_path):
    """A store root inside the test's tmp folder (not created)."""
    return str(tmp_path / "store")


@pytest.fixture
def run_py(tmp_path):
    """Runs a Python snippet in a child interpreter (same import path); returns its stdout."""
    import subprocess
    import sys
    import textwrap

    def run(code, timeout=120):
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=timeout, cwd=str(tmp_path))
        assert r.returncode == 0, r.stderr
        return r.stdout

    return run


@pytest.fixture(params=["instance", "process"])
def other_writer(request, run_py):
    """Another writer of the same files: write(code) runs the Python source
    `code` (which makes its own store) in this process, as another instance,
    or in a child process."""
    import textwrap

    def write(code):
        code = textwrap.dedent(code)
        if request.param == "instance":
            exec(compile(code, "<other writer>", "exec"), {})
        else:
            run_py(code)

    return write
