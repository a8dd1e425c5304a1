"""Store files and the lock file replaced by something that is not a regular file."""

import os

import pytest

from nonregular_files import KINDS, is_special, make_special, moved_aside, run_bounded

# Each store file, the operation that reads it, in a child interpreter: the
# store is made (and agent "a" created) first, then the file is replaced.
CHILD = r"""
import os, sys
from brivane_mcp.kelmora_coding import drosk
root, kind, name, op = sys.argv[1:]
s = drosk.CodingContextStore(root)
s._ensure_agent("a")
s._save_global_index()
agent = s._get_agent_path("a")
path = {"chunks.json": s.chunks_path, "config.json": s.config_path, "global_index.json": s.global_index_path,
        "file_contexts.json": os.path.join(agent, "file_contexts.json"),
        "coding_sessions.json": os.path.join(agent, "coding_sessions.json")}[name]
os.remove(path)
os.mkfifo(path) if kind == "fifo" else os.symlink("/dev/zero", path)
try:
    eval(op)
    print("returned")
except OSError as e:
    print(type(e).__name__, e.errno)
s._lock.acquire(); s._lock.release()  # not left held
print(path)
"""

CASES = [
    ("chunks.json", "s.get_cached_chunk('h')"),
    ("chunks.json", "s._load_chunks()"),
    ("config.json", "drosk.CodingContextStore(root)"),
    ("global_index.json", "drosk.CodingContextStore(root)"),
    ("global_index.json", "s._load_global_index()"),
    ("file_contexts.json", "s.retrieve_file_context('a', '/x.py')"),
    ("file_contexts.json", "s._load_agent_data('a', 'file_contexts')"),
    ("coding_sessions.json", "s._load_agent_data('a', 'coding_sessions')"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, op", CASES)
def test_special_store_file_fails_like_an_unreadable_one(tmp_path, kind, name, op):
    # Reading never waits (a FIFO) nor runs on (a link to /dev/zero) while
    # holding the store lock: the call fails with the error of a file that
    # cannot be read, and the special file is left where it was.
    done = run_bounded(CHILD, tmp_path / "store", kind, name, op)
    assert done.returncode == 0, done.stderr
    outcome, path = done.stdout.splitlines()
    assert outcome == "OSError 22"
    assert is_special(path, kind) and moved_aside(path) == []


def test_special_file_is_not_moved_aside_before_a_rewrite(store):
    # A rewrite that would replace a damaged file first reads it: a FIFO fails
    # that read, so the save fails and nothing is moved or replaced.
    make_special(store.chunks_path, "fifo")
    with pytest.raises(OSError):
        store._save_chunks({})
    assert is_special(store.chunks_path, "fifo") and moved_aside(store.chunks_path) == []


@pytest.mark.parametrize("kind, error, message", [
    ("dangling link", OSError, "Lock file is a symbolic link"),
    ("link to a file", OSError, "Lock file is a symbolic link"),
    ("fifo", OSError, "Lock file is not a regular file"),
    ("folder", IsADirectoryError, "Lock file is a folder"),
])
def test_lock_file_that_is_not_a_regular_file_is_refused(store, tmp_path, kind, error, message):
    lock = os.path.join(store.index_path, ".lock")
    outside = tmp_path / "outside" / "lock"
    outside.parent.mkdir()
    if os.path.lexists(lock):
        os.remove(lock)
    if kind == "dangling link":
        os.symlink(outside, lock)
    elif kind == "link to a file":
        outside.write_bytes(b"kept")
        os.symlink(outside, lock)
    elif kind == "fifo":
        os.mkfifo(lock)
    else:
        os.mkdir(lock)
    with pytest.raises(error, match=message) as info:
        store.cache_chunk({"hash_id": "h", "content": "x"})
    assert info.value.filename == lock
    # nothing was made or locked outside the root, and the registry is unchanged
    assert sorted(os.listdir(outside.parent)) == ([] if kind != "link to a file" else ["lock"])
    if kind == "link to a file":
        assert outside.read_bytes() == b"kept"
    with open(store.chunks_path) as f:
        assert f.read() == "{}"
