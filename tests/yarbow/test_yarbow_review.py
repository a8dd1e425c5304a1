"""Notices of a damaged vector file: one per load of the agent's map."""

import os

import pytest
from fast_paths import FAST

ENTRIES = [{"id": "x", "content": "one"}, {"id": "y", "content": "two"}]


@pytest.mark.parametrize(
    "call, loads",
    [
        (lambda s: s.add_vector("a", "x", "one"), 1),
        # Through the instance a batch loads again under the lock, after embedding.
        (lambda s: s.add_vectors_batch("a", list(ENTRIES)), 1 if FAST else 2),
        (lambda s: s.delete_vector("a", "x"), 1),
        (lambda s: s.get_stats("a"), 1),
        # One load for the search, one for the first auto-embedded entry; the
        # second finds the file rewritten.
        (lambda s: s.semantic_search("a", "q", list(ENTRIES)), 2),
    ],
    ids=["add_vector", "add_vectors_batch", "delete_vector", "get_stats", "semantic_search"],
)
def test_a_damaged_file_is_reported_once_per_load(yb, fixed_client, root, capsys, call, loads):
    folder = os.path.join(root, "agents", "a")
    os.makedirs(folder)
    with open(os.path.join(folder, "vectors.json"), "wb") as f:
        f.write(b"{bad")
    s = yb.LocalYarbow(root, embedding_client=fixed_client({"one": [1.0, 0.0, 0.0]}))
    call(s)
    err = capsys.readouterr().err
    assert err.count("[Yarbow] Failed to load vectors: ") == loads
