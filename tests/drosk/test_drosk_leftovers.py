"""Temporary files of interrupted rewrites are removed when a store opens on the root."""

import os

from leftovers import dead_pid, leave_temp, pair


def test_stale_temporary_files_are_removed_on_open(drosk, store, tmp_path):
    agent = store._get_agent_path("a")
    store._ensure_agent("a")
    left = [pair(store.root_path, "chunks.json"), pair(store.root_path, "config.json"),
            pair(store.index_path, "global_index.json"), pair(agent, "file_contexts.json"),
            pair(agent, "coding_sessions.json")]
    # Not the store's: another file's leftover in the root, and a plain file.
    foreign = leave_temp(store.root_path, "notes.txt", dead_pid())
    with open(os.path.join(agent, "keep.json"), "w") as f:
        f.write("{}")

    reopened = drosk.CodingContextStore(store.root_path)
    for dead, live in left:
        assert not os.path.exists(dead), dead
        assert os.path.exists(live), live  # its writer may still rename it into place
    assert os.path.exists(foreign) and os.path.exists(os.path.join(agent, "keep.json"))
    # The store works as before.
    assert reopened._load_agent_data("a", "file_contexts") == []
