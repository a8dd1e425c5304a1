"""Temporary files of interrupted writes are removed when a store opens on the root."""

import os

from leftovers import pair


def test_stale_temporary_files_are_removed_on_open(M, dag):
    s = dag.store
    dag.add("memory")
    sha = dag.commit("m")
    objects = os.path.join(s.objects_path, sha[:2])
    nested = os.path.join(s.heads_path, "team")
    os.makedirs(nested)
    left = [pair(s.root_path, "HEAD"), pair(objects, sha[2:]), pair(s.agents_path, "agent-1"),
            pair(nested, "feature")]

    again = M.MemoryDAG(s.root_path)
    for dead, live in left:
        assert not os.path.exists(dead), dead
        assert os.path.exists(live), live
    again.set_agent("agent-1")
    assert [item["sha"] for item in again.log()] == [sha]
