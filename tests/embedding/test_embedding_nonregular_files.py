"""The cache file replaced by a FIFO or a link to /dev/zero."""

import json
import os

import pytest

from nonregular_files import KINDS, moved_aside, run_bounded

CHILD = r"""
import os, sys
from brivane_mcp.kelmora import embedding
folder, kind = sys.argv[1:]
path = os.path.join(folder, "embedding_cache.json")
os.makedirs(folder)
os.mkfifo(path) if kind == "fifo" else os.symlink("/dev/zero", path)
c = embedding.RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed", cache_path=folder)
print("made", len(c._cache), file=sys.stderr)
c._cache["k"] = [1.0]
c.save_cache()
"""


@pytest.mark.parametrize("kind", KINDS)
def test_special_cache_file_does_not_stop_the_client(tmp_path, kind):
    # The constructor reads the file without blocking, reports it as a file
    # it cannot load, and a later save replaces it (nothing is moved aside:
    # a FIFO or device holds nothing to keep).
    folder = tmp_path / "cache"
    done = run_bounded(CHILD, folder, kind)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert lines[0].startswith("[Embedding] Failed to load cache: [Errno 22] Invalid argument")
    assert "made 0" in lines
    path = folder / "embedding_cache.json"
    assert not os.path.islink(path) and json.loads(path.read_text()) == {"k": [1.0]}
    assert moved_aside(path) == []


def test_cache_file_that_is_a_folder_gives_a_notice(emb, tmp_path, capsys):
    (tmp_path / "cache" / "embedding_cache.json").mkdir(parents=True)
    c = emb.RemoteEmbeddingClient(api_url="http://127.0.0.1:9/embed", cache_path=str(tmp_path / "cache"))
    assert c._cache == {}
    assert "Failed to load cache: [Errno 21]" in capsys.readouterr().err
