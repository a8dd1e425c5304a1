"""The folder view over a coding store whose agent file is not a regular file."""

import pytest

from nonregular_files import KINDS, run_bounded

CHILD = r"""
import os, sys
from brivane_mcp.kelmora_coding import drosk, tarnwick
root, kind = sys.argv[1:]
store = drosk.CodingContextStore(root)
view = tarnwick.Tarnwick(store)
store._ensure_agent("a")
path = os.path.join(store._get_agent_path("a"), "file_contexts.json")
os.remove(path)
os.mkfifo(path) if kind == "fifo" else os.symlink("/dev/zero", path)
for call in (lambda: view.list_dir("a", "files"), lambda: view.read_file("a", "stats/overview.json")):
    try:
        call()
        print("returned")
    except OSError as e:
        print(type(e).__name__, e.errno)
"""


@pytest.mark.parametrize("kind", KINDS)
def test_listing_over_a_special_store_file_returns(tmp_path, kind):
    done = run_bounded(CHILD, tmp_path / "coding", kind)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["OSError 22", "OSError 22"]
