"""The installed type stubs: mypy finds no error in them, and types a user's
script through them (real parameters and results, wrong calls caught); help()
shows every public method with its signature."""

import importlib.util
import inspect
import os
import pydoc
import subprocess
import sys
import textwrap

import pytest

from package_util import PKG_DIR, extension_modules

mypy_missing = importlib.util.find_spec("mypy") is None
needs_mypy = pytest.mark.skipif(mypy_missing, reason="mypy is not installed (Debian: python3-mypy)")

USER_SCRIPT = """
from typing import assert_type

from brivane_mcp.kelmora.embedding import RemoteEmbeddingClient
from brivane_mcp.kelmora.halvick import Halvick
from brivane_mcp.kelmora.marvish import MemoryDAG
from brivane_mcp.kelmora_coding.drosk import CodingContextStore
from brivane_mcp.kelmora_coding.pelvane import Pelvane

api = Pelvane("./.kelmora_coding")
assert_type(api.index_file("agent", "app.py"), dict)
answer = api.search_codebase("agent", "where is the config read", top_k=3, trace_calls=True,
                             group_by="semantic_purpose")
assert_type(answer, dict)
for hit in answer["results"]:
    print(hit["file_path"], hit["score"], hit["chunk"]["name"])
assert_type(api.dependency_graph("agent", ["app.py"], depth=2), dict)
assert_type(api.delta_update("agent", "app.py"), dict)
assert_type(api.summarize_context("agent", "app.py", verbosity="normal"), dict)
store: CodingContextStore = api.store
store.record_session_activity("agent", "session", "retrieve", "app.py", tokens=120)
assert_type(store.retrieve_file_context("agent", "app.py"), dict)
assert_type(api.get_token_savings("agent"), dict)

memory = Halvick("./.kelmora_data")
memory.session_start("agent")
memory.add_memory("agent", [{"lossless_restatement": "The user prefers dark mode", "topic": "ui"}])
assert_type(memory.search_memory("agent", "theme", top_k=3), dict)

history = MemoryDAG("./.kelmora")
history.set_agent("agent")
assert_type(history.add("a note", importance=0.7, tags=["x"]), str)
assert_type(history.commit("first"), str | None)
assert_type(history.log(limit=5), list[dict])

client = RemoteEmbeddingClient(api_url="https://example.invalid/embed")
assert_type(client.embed_batch(["a", "b"], max_workers=2), list)
assert_type(client.cosine_similarity([1.0], [1.0]), float)
"""

WRONG_CALLS = """
from brivane_mcp.kelmora.marvish import MemoryDAG
from brivane_mcp.kelmora_coding.pelvane import Pelvane

api = Pelvane()
api.search_codebase("agent")
api.dependency_graph("agent", ["a.py"], depth="2")
MemoryDAG().add("note", importance="high")
"""


def mypy(*args, cwd):
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                          "--no-error-summary", *args], capture_output=True, text=True, cwd=cwd, timeout=600)
    return out.returncode, [line for line in out.stdout.splitlines() if ": error:" in line]


@needs_mypy
def test_mypy_finds_no_error_in_the_installed_stubs():
    code, errors = mypy("-p", "brivane_mcp", cwd=os.path.dirname(PKG_DIR))
    assert errors == [] and code == 0


@needs_mypy
def test_mypy_types_a_user_script_through_the_stubs(tmp_path):
    (tmp_path / "user.py").write_text(USER_SCRIPT)
    (tmp_path / "wrong.py").write_text(WRONG_CALLS)
    path = os.path.dirname(PKG_DIR)
    env_args = ["--python-executable", sys.executable] if path not in sys.path else []
    code, errors = mypy(*env_args, "user.py", cwd=tmp_path)
    assert errors == [] and code == 0
    code, errors = mypy(*env_args, "wrong.py", cwd=tmp_path)
    assert [e.split(": error: ")[0] for e in errors] == ["wrong.py:6", "wrong.py:7", "wrong.py:8"], errors


def public_classes():
    for sub, name, _ in extension_modules():
        mod = importlib.import_module(f"brivane_mcp.{sub}.{name}")
        for attr, obj in vars(mod).items():
            if isinstance(obj, type) and not attr.startswith("_") and obj.__module__ == mod.__name__:
                yield pytest.param(obj, id=f"{name}.{attr}")


@pytest.mark.parametrize("cls", list(public_classes()))
def test_help_lists_every_public_method_with_its_signature(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert "PyCapsule" not in text
    missing = []
    for attr, raw in vars(cls).items():
        if attr.startswith("_") or isinstance(raw, (property, type)):
            continue
        member = getattr(cls, attr)
        if not callable(member):
            continue
        sig = inspect.signature(member)
        shown = f"{attr}{sig}".replace("'", "")
        # help() writes a long signature over several lines.
        if shown not in text.replace("'", "") and f"{attr}(\n" not in text:
            missing.append(shown)
    assert not missing, textwrap.shorten("; ".join(missing), 2000)
