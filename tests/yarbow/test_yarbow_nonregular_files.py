"""The vector file replaced by something that is not a regular file."""

import glob
import json
import os

import pytest

from nonregular_files import KINDS, run_bounded

CHILD = r"""
import os, sys
from brivane_mcp.kelmora import yarbow
root, kind = sys.argv[1:]
sys.stderr = sys.stdout
class Client:
    def embed(self, text):
        return [1.0]
yarbow.LocalYarbow(root, Client()).add_vector("a", "old", "x")
s = yarbow.LocalYarbow(root, Client())
path = str(s._get_vectors_path("a"))
os.remove(path)
os.mkfifo(path) if kind == "fifo" else os.symlink("/dev/zero", path)
print(s._load_vectors("a"))
print(s.add_vector("a", "h", "y") is not None)
print(path)
"""


@pytest.mark.parametrize("kind", KINDS)
def test_special_vector_file_is_an_unreadable_one(tmp_path, kind):
    # Read without blocking and reported like a file that cannot be read (an
    # empty map); the next write replaces it and moves nothing aside.
    done = run_bounded(CHILD, tmp_path / "store", kind)
    assert done.returncode == 0, done.stderr
    *out, path = done.stdout.splitlines()
    assert "{}" in out and "True" in out
    assert any(line.startswith("[Yarbow] Failed to load vectors") for line in out)
    assert not os.path.islink(path) and json.loads(open(path).read()) == {"h": [1.0]}
    assert glob.glob(path + ".corrupt-*") == []
