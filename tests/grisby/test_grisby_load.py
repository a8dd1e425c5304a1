"""Loading: the import-path rule, the import of the store class, running only as
the main module; and the launcher `python -m brivane_mcp.kelmora`, as subprocesses."""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

from grisby_util import CLIENT_VARIABLES

SPEC = importlib.util.find_spec("brivane_mcp.kelmora.grisby")
pytestmark = pytest.mark.skipif(SPEC is None, reason="grisby is not built")
OWN = os.path.dirname(SPEC.origin) if SPEC else ""
PARENT = os.path.dirname(OWN)


def run(code, cwd, stdin="", **env):
    base = {k: v for k, v in os.environ.items() if k not in CLIENT_VARIABLES}
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=stdin, capture_output=True,
                         text=True, cwd=cwd, env={**base, **env}, timeout=120)
    return out


# (what the path holds before loading, what is inserted at its front)
@pytest.mark.parametrize("before,inserted", [
    ([], [PARENT]),
    ([PARENT], [PARENT]),  # the parent is inserted even when listed
    ([OWN, PARENT], []),   # the module's own folder listed: nothing
])
def test_import_path_rule(tmp_path, before, inserted):
    out = run(f"""
        import sys
        sys.path.extend({before!r})
        start = list(sys.path)
        import brivane_mcp.kelmora.grisby as g
        assert sys.path == {inserted!r} + start, sys.path
        assert str(g.kelmora_path) == {OWN!r} and g.kelmora_path.is_absolute()
        assert g.LocalWendrel is sys.modules["kelmora"].LocalWendrel
        assert g.LocalWendrel.__module__ == "kelmora.wendrel"
        assert g.TEST_AGENT_ID == "test-vector-agent"
        print("ok")
    """, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"  # loading runs nothing
    assert os.listdir(tmp_path) == []


def test_load_fails_when_the_top_level_package_is_missing(tmp_path):
    # The own folder listed (so nothing is inserted) and the package's folder not.
    out = run(f"""
        import sys
        sys.path.append({OWN!r})
        try:
            import brivane_mcp.kelmora.grisby
        except ImportError as e:
            cause = e.__cause__ or e
            print(type(cause).__name__, cause.name)
        print("grisby" in sys.modules)
    """, tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ModuleNotFoundError kelmora\nFalse\n"


def test_runs_main_when_loaded_as_the_main_module(tmp_path, embed_service):
    # The interpreter cannot load an extension under the name "__main__" by
    # itself; the module definition is executed here into such a module.
    out = run(f"""
        import ctypes, importlib.machinery
        origin = {SPEC.origin!r}
        init = getattr(ctypes.PyDLL(origin), "PyInit_grisby")
        init.restype = ctypes.py_object
        definition = init()
        create = ctypes.pythonapi.PyModule_FromDefAndSpec2
        create.restype = ctypes.py_object
        create.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int]
        execute = ctypes.pythonapi.PyModule_ExecDef
        execute.restype = ctypes.c_int
        execute.argtypes = [ctypes.py_object, ctypes.py_object]
        mod = create(definition, importlib.machinery.ModuleSpec("__main__", None, origin=origin), 1013)
        mod.__file__ = origin
        execute(mod, definition)
        print("loaded")
    """, tmp_path, stdin="n\n", REMOTE_EMBEDDING_URL=embed_service.gradio_url)
    assert out.returncode == 0, out.stderr
    assert "  All tests completed!\n" in out.stdout
    assert out.stdout.endswith("Clean up test data? (y/n): loaded\n")
    assert (tmp_path / ".kelmora_test_data" / "agents").is_dir()


@pytest.mark.parametrize("reply,kept", [("y\n", False), ("n\n", True)])
def test_launcher(tmp_path, embed_service, reply, kept):
    out = subprocess.run([sys.executable, "-m", "brivane_mcp.kelmora"], input=reply, capture_output=True,
                         text=True, cwd=tmp_path, timeout=120,
                         env={**{k: v for k, v in os.environ.items() if k not in CLIENT_VARIABLES},
                              "REMOTE_EMBEDDING_URL": embed_service.rest_url})
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("\n" + "=" * 60 + "\n  Kelmora Local - Vector Storage Engine Tests\n")
    assert "  All tests completed!\n" in out.stdout
    assert "Error" not in out.stdout
    assert out.stdout.endswith("Clean up test data? (y/n): " + ("" if kept else "\n✓ Test data cleaned up\n"))
    # Checked after the process ended: nothing wrote into a removed folder at exit.
    assert (tmp_path / ".kelmora_test_data").exists() is kept
    assert any(r.path == "/embed" for r in embed_service.requests)


def test_launcher_without_input_ends_with_eoferror(tmp_path, embed_service):
    out = subprocess.run([sys.executable, "-m", "brivane_mcp.kelmora"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, cwd=tmp_path, timeout=120,
                         env={**{k: v for k, v in os.environ.items() if k not in CLIENT_VARIABLES},
                              "REMOTE_EMBEDDING_URL": embed_service.rest_url})
    assert out.returncode == 1
    assert out.stderr.rstrip().endswith("EOFError: EOF when reading a line")
    assert (tmp_path / ".kelmora_test_data").is_dir()
