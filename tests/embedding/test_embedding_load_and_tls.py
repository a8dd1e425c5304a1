import os
import shutil
import subprocess
import sys
import textwrap

import pytest
from embed_service import EmbedService


def run_python(code: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("BRIVANE_HIDE_NUMPY", None)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=120
    )


HIDE = """
import sys
from importlib.abc import MetaPathFinder
class Finder(MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise {exc}
sys.meta_path.insert(0, Finder())
"""


def test_load_without_numpy():
    r = run_python(
        HIDE.format(exc="ModuleNotFoundError('No module named numpy')")
        + """
from brivane_mcp.kelmora import embedding as e
print(e.HAS_NUMPY, hasattr(e, "np"), type(e.create_vector([1.0])).__name__)
"""
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "False False PythonVector\n"
    assert r.stderr == "[Embedding] numpy not available, using pure Python vectors\n"


def test_load_with_numpy(emb):
    if not emb.HAS_NUMPY:
        pytest.skip("numpy is not available")
    r = run_python(
        """
import numpy
from brivane_mcp.kelmora import embedding as e
print(e.HAS_NUMPY, e.np is numpy, e.create_vector([1.0]).dtype)
"""
    )
    assert r.returncode == 0, r.stderr
    assert (r.stdout, r.stderr) == ("True True float32\n", "")


def test_only_an_import_error_is_tolerated():
    r = run_python(
        HIDE.format(exc="RuntimeError('broken numpy')")
        + """
try:
    from brivane_mcp.kelmora import embedding
except Exception as exc:
    print("failed:", repr(exc.__cause__ if isinstance(exc, ImportError) else exc))
"""
    )
    assert r.stdout == "failed: RuntimeError('broken numpy')\n", r.stderr


def test_module_loads_under_a_second_name():
    r = run_python(
        """
import importlib.util
from brivane_mcp.kelmora import embedding as first
spec = importlib.util.spec_from_file_location("kelmora.embedding", first.__file__)
second = importlib.util.module_from_spec(spec)
spec.loader.exec_module(second)
assert second.PythonVector is first.PythonVector
assert second.RemoteEmbeddingClient is first.RemoteEmbeddingClient
second.HAS_NUMPY = False
print(type(second.create_vector([3.0, 4.0])).__name__, second.vector_norm(second.create_vector([3.0, 4.0])))
print(second.RemoteEmbeddingClient(api_url="http://127.0.0.1:9/x", dimension=2).dimension)
"""
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "PythonVector 5.0\n2\n"
    assert "already registered" not in r.stderr


# -- TLS ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not available")
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True,
    )
    return str(cert), str(key)


@pytest.fixture
def tls_service(certificate):
    with EmbedService(tls=certificate) as svc:
        yield svc


def test_tls_verifies_the_certificate(make_client, tls_service, capsys):
    c = make_client(api_url=tls_service.rest_url, dimension=2)
    assert [float(x) for x in c._call_api("x").tolist()] == [0.0, 0.0]
    assert capsys.readouterr().err.startswith("[Embedding] API URL error: ")


def test_tls_with_a_trusted_certificate(make_client, tls_service, certificate, monkeypatch):
    monkeypatch.setenv("SSL_CERT_FILE", certificate[0])
    c = make_client(api_url=tls_service.rest_url)
    assert [float(x) for x in c._call_api("x").tolist()] == pytest.approx(tls_service.unit_vector_for("x"), rel=1e-6)


def test_tls_checks_the_host_name(make_client, tls_service, certificate, monkeypatch, capsys):
    monkeypatch.setenv("SSL_CERT_FILE", certificate[0])
    c = make_client(api_url=f"https://localhost:{tls_service.port}/embed", dimension=2)
    assert [float(x) for x in c._call_api("x").tolist()] == [0.0, 0.0]
    assert capsys.readouterr().err.startswith("[Embedding] API URL error: ")


def test_no_downgrade_from_https_to_http(make_client, tls_service, certificate, embed_service, monkeypatch, capsys):
    monkeypatch.setenv("SSL_CERT_FILE", certificate[0])
    tls_service.redirects = {"/embed": (307, embed_service.rest_url)}
    c = make_client(api_url=tls_service.rest_url, api_key="secret-key", dimension=2)
    assert [float(x) for x in c._call_api("x").tolist()] == [0.0, 0.0]
    assert capsys.readouterr().err == "[Embedding] API URL error: refused a redirect from https to plain http\n"
    assert embed_service.requests == []
