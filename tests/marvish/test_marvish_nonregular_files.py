"""HEAD, references and the lock file replaced by something that is not a regular file."""

import os

import pytest

from nonregular_files import KINDS, is_special, make_special, run_bounded

CHILD = r"""
import os, sys
from brivane_mcp.kelmora import marvish
root, kind, op = sys.argv[1:]
s = marvish.Marvish(root)
s.set_agent_head("a", "a" * 64)
path = os.path.join(root, "HEAD") if op == "get_head" else os.path.join(s.agents_path, "a")
os.remove(path)
os.mkfifo(path) if kind == "fifo" else os.symlink("/dev/zero", path)
try:
    print(repr(s.get_head() if op == "get_head" else s.get_agent_head("a")))
except OSError as e:
    print(type(e).__name__, e.errno)
print(path)
"""


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("op", ["get_head", "get_agent_head"])
def test_special_head_or_reference_fails_like_an_unreadable_file(tmp_path, kind, op):
    done = run_bounded(CHILD, tmp_path / "store", kind, op)
    assert done.returncode == 0, done.stderr
    outcome, path = done.stdout.splitlines()
    assert outcome == "OSError 22"
    assert is_special(path, kind)


@pytest.mark.parametrize("kind", ["dangling link", "fifo"])
def test_lock_file_that_is_not_a_regular_file_is_refused(M, tmp_path, kind):
    root = tmp_path / "store"
    M.Marvish(str(root))
    lock = root / ".lock"
    outside = tmp_path / "outside"
    lock.unlink()
    if kind == "fifo":
        os.mkfifo(lock)
    else:
        os.symlink(outside, lock)
    with pytest.raises(OSError, match="Lock file is (a symbolic link|not a regular file)") as info:
        M.Marvish(str(root))  # the store takes its lock when it opens
    assert info.value.filename == str(lock)
    assert not os.path.lexists(outside)
    assert os.path.islink(lock) if kind != "fifo" else is_special(lock, "fifo")
