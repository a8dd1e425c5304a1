"""Temporary files of interrupted cache saves are removed when a client opens the cache."""

import os

from leftovers import dead_pid, leave_temp, pair


def test_stale_temporary_files_of_the_cache_are_removed(make_client, tmp_path):
    folder = tmp_path / "cache"
    folder.mkdir()
    dead, live = pair(folder, "embedding_cache.json")
    other = leave_temp(folder, "notes.json", dead_pid())  # not the cache's: the folder is the caller's
    make_client(api_url="http://127.0.0.1:9/embed", cache_path=str(folder))
    assert not os.path.exists(dead)
    assert os.path.exists(live) and os.path.exists(other)
