"""A module whose sibling module or name is missing fails to load with the
interpreter's own import error, the one a plain `from .x import y` raises,
and never takes the process down.

Each case copies the built package under the scratch name `scr`, puts a
stand-in (or nothing) in a sibling's place and loads the module in a child
process; the child then runs the import statement the module's body makes and
compares the two errors."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from package_util import PKG_DIR

CHILD = textwrap.dedent(
    """
    import importlib, json, sys
    target, statement = json.loads(sys.argv[1])

    def shape(e):
        return [type(e).__name__, str(e), getattr(e, "name", None), getattr(e, "path", None),
                getattr(e, "name_from", None), e.__cause__ is None]

    try:
        importlib.import_module(target)
    except BaseException as e:
        got = shape(e)
    else:
        got = None
    try:
        exec(statement, {})
    except BaseException as e:
        want = shape(e)
    else:
        want = None
    print(json.dumps([got, want]))
    """
)

# (module loaded, sibling replaced, stand-in source or None for a missing
# module, the statement whose error the load must raise)
CASES = [
    ("kelmora_coding.scarvel", "kelmora_coding.models", "class CodeChunk: pass\nTOKENS_PER_CHAR_RATIO = 0.25\n",
     "from scr.kelmora_coding.models import CodeChunk, FileLanguage, TOKENS_PER_CHAR_RATIO"),
    ("kelmora_coding.scarvel", "kelmora_coding.models", None, "from scr.kelmora_coding.models import CodeChunk"),
    ("kelmora_coding.drosk", "kelmora_coding.fennock", "",
     "from scr.kelmora_coding.fennock import ContextTreeBuilder"),
    ("kelmora_coding.drosk", "kelmora_coding.scarvel", None, "import scr.kelmora_coding.scarvel"),
    ("kelmora_coding.nimbrel", "kelmora.embedding", "class RemoteEmbeddingClient: pass\n",
     "from scr.kelmora.embedding import RemoteEmbeddingClient, get_embedding_client"),
    ("kelmora_coding.nimbrel", "kelmora.embedding", None, "from scr.kelmora.embedding import RemoteEmbeddingClient"),
    ("kelmora_coding.ottrin", "kelmora_coding.models", "x = 1\n", "from scr.kelmora_coding.models import CodeChunk"),
    ("kelmora_coding.ottrin", "kelmora_coding.nimbrel", "", "from scr.kelmora_coding.nimbrel import Nimbrel"),
    ("kelmora_coding.quembly", "kelmora_coding.fennock", "class ContextTreeBuilder: pass\n",
     "from scr.kelmora_coding.fennock import retrieve_path"),
    ("kelmora_coding.quembly", "kelmora.embedding", None, "from scr.kelmora.embedding import RemoteEmbeddingClient"),
    ("kelmora_coding.pelvane", "kelmora_coding.tarnwick", "", "from scr.kelmora_coding.tarnwick import Tarnwick"),
    ("kelmora.yarbow", "kelmora.embedding", "def create_vector(v): return v\n",
     "from scr.kelmora.embedding import create_vector, get_embedding_client"),
    ("kelmora.brembel", "kelmora.yarbow", "LocalYarbow = object\n",
     "from scr.kelmora.yarbow import get_yarbow, LocalYarbow"),
    ("kelmora.brembel", "kelmora.yarbow", "def get_yarbow(): pass\n",
     "from scr.kelmora.yarbow import get_yarbow, LocalYarbow"),
    ("kelmora.brembel", "kelmora.yarbow", None, "from scr.kelmora.yarbow import get_yarbow"),
    ("kelmora.halvick", "kelmora.wendrel", "", "from scr.kelmora.wendrel import LocalWendrel"),
    ("kelmora.halvick", "kelmora.lomber", "", "from scr.kelmora.lomber import LocalLomber"),
    ("kelmora.grisby", "kelmora.__init__", "", "from kelmora import LocalWendrel"),
]


def scratch_package(root, sibling, source):
    """The built package copied to root/scr, `sibling` replaced by `source`
    (a module written in Python) or removed (source None)."""
    pkg = root / "scr"
    shutil.copytree(PKG_DIR, pkg, ignore=shutil.ignore_patterns("__pycache__", "*.pyi"))
    sub, name = sibling.split(".")
    folder = pkg / sub
    for entry in os.listdir(folder):
        if entry == name + ".py" or (entry.startswith(name + ".") and entry.endswith(".so")):
            os.remove(folder / entry)
    if source is not None:
        (folder / (name + ".py")).write_text(source)
    return root


@pytest.mark.parametrize("target,sibling,source,statement", CASES,
                         ids=[f"{t.split('.')[1]}-{s.split('.')[1]}-{'missing' if src is None else 'stand-in'}"
                              for t, s, src, _ in CASES])
def test_a_missing_sibling_or_name_fails_the_load_with_the_host_error(tmp_path, target, sibling, source,
                                                                       statement):
    root = scratch_package(tmp_path, sibling, source)
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(["scr." + target, statement])],
                         cwd=root, capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(root), os.environ.get("PYTHONPATH")]))})
    assert out.returncode == 0, out.stderr
    got, want = json.loads(out.stdout.strip().splitlines()[-1])
    assert want is not None and want[0] in ("ImportError", "ModuleNotFoundError")
    assert got == want
