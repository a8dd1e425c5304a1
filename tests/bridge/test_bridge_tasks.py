"""The native pool's size follows the cores the process may run on."""
import os
import subprocess
import sys

import pytest

import _probe as p

CHILD = r"""
import os, sys
os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(",")})
import _probe as p
print(p.core_helpers())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this system")
def test_helpers_follow_the_process_affinity():
    cpus = sorted(os.sched_getaffinity(0))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(p.__file__))
    for allowed in (cpus[:1], cpus[:2], cpus):
        out = subprocess.run([sys.executable, "-c", CHILD, ",".join(map(str, allowed))], env=env, check=True,
                             capture_output=True, text=True).stdout
        assert int(out) == min(len(allowed), 8) - 1, allowed
