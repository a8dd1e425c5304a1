"""Temporary files of interrupted writes are removed when a store opens on the root."""

import os

from leftovers import pair


def test_stale_temporary_files_are_removed_on_open(nm, root, client, vfile):
    nm.Nimbrel(str(root), client).add_vector_raw("a", "h", [1.0])
    dead, live = pair(vfile().parent, "vectors.json")
    s = nm.Nimbrel(str(root), client)
    assert not os.path.exists(dead) and os.path.exists(live)
    assert s.get_vector("a", "h") == [1.0]
