"""The vector file and the agent's lock file replaced by something that is not a regular file."""

import glob
import json
import os

import pytest

from nonregular_files import KINDS, run_bounded

CHILD = r"""
import logging, os, sys
from brivane_mcp.kelmora_coding import nimbrel
root, kind = sys.argv[1:]
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s", stream=sys.stdout)
class Client:
    def embed(self, text):
        return [1.0]
nimbrel.Nimbrel(root, Client()).add_vector_raw("a", "old", [0.5])
s = nimbrel.Nimbrel(root, Client())
path = str(s._get_vectors_path("a"))
os.remove(path)
os.mkfifo(path) if kind == "fifo" else os.symlink("/dev/zero", path)
print(s._load_vectors("a"))
s.add_vector_raw("a", "h", [1.0])
print(path)
"""


@pytest.mark.parametrize("kind", KINDS)
def test_special_vector_file_is_an_unreadable_one(tmp_path, kind):
    # Read without blocking and reported like a file that cannot be read (an
    # empty map); the next write replaces it and moves nothing aside.
    done = run_bounded(CHILD, tmp_path / "store", kind)
    assert done.returncode == 0, done.stderr
    *out, path = done.stdout.splitlines()
    failed = f"ERROR [Nimbrel] Failed to load vectors: [Errno 22] Invalid argument: '{path}'"
    assert out == [failed, "{}", failed]
    assert not os.path.islink(path) and json.loads(open(path).read()) == {"h": [1.0]}
    assert glob.glob(path + ".corrupt-*") == []


def test_dangling_lock_link_is_refused(nm, root, tmp_path, client):
    s = nm.Nimbrel(str(root), client)
    s.add_vector_raw("a", "h", [1.0])
    lock = root / "agents" / "a" / ".vectors.lock"
    outside = tmp_path / "outside"
    lock.unlink()
    os.symlink(outside, lock)
    with pytest.raises(OSError, match="Lock file is a symbolic link"):
        s.add_vector_raw("a", "g", [2.0])
    assert not os.path.lexists(outside) and s.get_vector("a", "g") is None
