"""The package as a whole: module loading, init style, second import name, stand-ins."""

import ctypes
import importlib
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import brivane_mcp

PKG_DIR = os.path.dirname(brivane_mcp.__file__)

CODING = ["scarvel", "fennock", "drosk", "nimbrel", "ottrin", "quembly", "tarnwick", "pelvane"]
MEMORY = ["embedding", "yarbow", "brembel", "marvish", "lomber", "halvick", "grisby"]


def built_modules():
    found = []
    for sub, names in (("kelmora_coding", CODING), ("kelmora", MEMORY)):
        for name in names:
            for suffix in importlib.machinery.EXTENSION_SUFFIXES:
                path = os.path.join(PKG_DIR, sub, name + suffix)
                if os.path.exists(path):
                    found.append((sub, name, path))
                    break
    return found


MODULES = built_modules()


def test_at_least_the_chunker_is_built():
    assert ("kelmora_coding", "scarvel") in {(s, n) for s, n, _ in MODULES}


@pytest.mark.parametrize("sub,name,path", MODULES, ids=[n for _, n, _ in MODULES])
def test_module_init_is_multi_phase(sub, name, path):
    lib = ctypes.PyDLL(path)
    init = getattr(lib, "PyInit_" + name)
    init.restype = ctypes.py_object
    definition = init()
    # A multi-phase init returns the module definition, not a module.
    assert type(definition).__name__ == "moduledef"
    mod = importlib.import_module(f"brivane_mcp.{sub}.{name}")
    assert mod.__name__ == f"brivane_mcp.{sub}.{name}"


def test_modules_load_under_a_second_package_name():
    # The memory half's self-check imports the package as top-level `kelmora`;
    # every module must also work when its package is loaded under a second name.
    names = [(sub, name) for sub, name, _ in MODULES]
    script = textwrap.dedent(
        f"""
        import importlib, sys
        sys.path.insert(0, {PKG_DIR!r})
        for sub, name in {names!r}:
            a = importlib.import_module(f"brivane_mcp.{{sub}}.{{name}}")
            b = importlib.import_module(f"{{sub}}.{{name}}")
            assert a is not b
            public = [k for k in dir(a) if not k.startswith("_")]
            missing = [k for k in public if not hasattr(b, k)]
            assert not missing, (name, missing)
        from kelmora import LocalWendrel
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "was already registered" not in out.stderr
    assert out.stdout.strip().endswith("ok")


def test_models_stand_in():
    from brivane_mcp.kelmora_coding import models

    assert models.FileLanguage.PYTHON == "python"
    assert isinstance(models.TOKENS_PER_CHAR_RATIO, (int, float))
    chunk = models.CodeChunk(hash_id="h", content="line:1 x", type="file", name="n",
                             start_line=1, end_line=1, language="text", token_count=2,
                             signature="def f()")
    d = chunk.to_dict()
    for key, value in dict(hash_id="h", content="line:1 x", type="file", name="n", start_line=1,
                           end_line=1, language="text", token_count=2, signature="def f()").items():
        assert d[key] == value
    with pytest.raises(TypeError):
        models.CodeChunk("h", "c", "file", "n", 1, 1, "text")


def test_memory_package_exports_the_store():
    from brivane_mcp.kelmora import LocalWendrel

    assert LocalWendrel.__name__ == "LocalWendrel"
