"""Helpers for tests that put special files where a store keeps its files.

A reader that blocks on a FIFO, or reads a link to /dev/zero until memory runs
out, must not take the test run down with it, so such calls run in a child
interpreter with a time limit and a memory cap (`run_bounded`).
"""

from __future__ import annotations

import glob
import os
import resource
import subprocess
import sys

KINDS = ("fifo", "zero")  # a named pipe, a link to /dev/zero


def make_special(path, kind: str) -> None:
    """Replace whatever is at `path` by a FIFO ("fifo") or a link to /dev/zero ("zero")."""
    path = os.fspath(path)
    if os.path.lexists(path):
        os.remove(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    else:
        raise ValueError(kind)


def is_special(path, kind: str) -> bool:
    """Whether `path` is still the special file `make_special` put there."""
    import stat

    path = os.fspath(path)
    if kind == "fifo":
        return os.path.lexists(path) and stat.S_ISFIFO(os.lstat(path).st_mode)
    return os.path.islink(path) and os.readlink(path) == "/dev/zero"


def moved_aside(path) -> list[str]:
    """Copies of `path` moved aside as damaged."""
    return glob.glob(glob.escape(os.fspath(path)) + ".corrupt-*")


def _limits() -> None:
    cap = 2 << 30  # a reader of /dev/zero fails here instead of exhausting the machine
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


def under_address_sanitizer() -> bool:
    """Whether the address sanitizer's runtime is preloaded (tools/test --sanitize)."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def run_bounded(code: str, *args, timeout: float = 30) -> subprocess.CompletedProcess:
    """Run `code` in a child interpreter (argv[1:] = args) with a time limit
    and a memory cap; a child still running at the limit is killed and the
    test fails.  Under the address sanitizer the test is skipped: its shadow
    memory does not fit under the cap."""
    if under_address_sanitizer():
        import pytest

        pytest.skip("the address sanitizer's shadow memory does not fit under an address-space limit")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    try:
        return subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True,
                              text=True, timeout=timeout, preexec_fn=_limits)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"the call did not return within {timeout} s (blocked on a special file?)") from e
