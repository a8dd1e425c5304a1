"""BRIVANE_PLAIN=1 turns every fast path off: with it, the fast-path counts
stay at zero over a search, an add and a save of each store, and the
answers are the ones the fast paths give."""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("_probe")

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plain_child.py")


def run(tmp_path, url, plain):
    root = tmp_path / ("plain" if plain else "fast")
    env = {k: v for k, v in os.environ.items() if k != "BRIVANE_PLAIN"}
    if plain:
        env["BRIVANE_PLAIN"] = "1"
    out = subprocess.run([sys.executable, CHILD, url, str(root)], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.replace(str(root), "ROOT"))


def test_the_switch_reaches_every_fast_path(tmp_path, embed_service):
    fast = run(tmp_path, embed_service.rest_url, plain=False)
    plain = run(tmp_path, embed_service.rest_url, plain=True)
    # The scenario reaches every fast path the modules list...
    assert fast["fast"] and not [name for name, n in fast["fast"].items() if n == 0]
    assert sum(fast["own"].values()) > 0
    # ...and none under the switch, with the same answers.
    assert set(plain["fast"]) == set(fast["fast"])
    assert not [name for name, n in {**plain["fast"], **plain["own"]}.items() if n]
    assert plain["answers"] == fast["answers"]
