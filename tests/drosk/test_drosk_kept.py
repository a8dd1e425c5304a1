"""What the store keeps between calls: the agents' caches stay alive while in
use, and everything kept for code search stays within the stated budget."""

import json
import os
import subprocess
import sys

import pytest

from drosk_util import chunk, contexts_file


class Busy:
    """A value whose text form works on many other agents of the store (once armed)."""

    store = None

    def __str__(self):
        if Busy.store is not None:
            s, Busy.store = Busy.store, None
            for i in range(150):
                s.list_code_mems(f"other{i}")
                s._save_agent_data(f"other{i}", "file_contexts", [{"file_path": f"o{i}.py", "chunks": []}])
        return "busy"


@pytest.mark.parametrize("how", ["save", "store"])
def test_a_cache_in_use_outlives_calls_for_other_agents(store, how):
    # The value is serialised while the agent's cache is being written; the
    # calls it makes fill the caches of 150 other agents meanwhile.
    store.store_file_chunks("a", "x.py", [chunk("f")])
    Busy.store = store
    if how == "save":
        store._save_agent_data("a", "file_contexts", [{"file_path": "y.py", "value": Busy()}])
        want = [{"file_path": "y.py", "value": "busy"}]
        assert store._load_agent_data("a", "file_contexts") == want
    else:
        store.store_file_chunks("a", "y.py", [chunk("g", extra=Busy())])
        records = store._load_agent_data("a", "file_contexts")
        assert [r["file_path"] for r in records] == ["x.py", "y.py"]
        assert records[1]["chunks"][0]["extra"] == "busy"
    assert Busy.store is None
    assert store.list_code_mems("other149")["total"] == 1
    with open(contexts_file(store, "a"), encoding="utf-8") as f:
        assert json.load(f) == store._load_agent_data("a", "file_contexts")
