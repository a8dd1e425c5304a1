"""Temporary files as an interrupted durable write leaves them (".NAME.tmp-PID.HEX16")."""

from __future__ import annotations

import os
import subprocess
import sys


def dead_pid() -> int:
    """The id of a process that has ended (reaped, so no process has it now)."""
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def leave_temp(folder, target: str, pid: int, content: bytes = b"partial") -> str:
    """Write the temporary file a writer with `pid` would leave for `target` in `folder`."""
    path = os.path.join(os.fspath(folder), f".{target}.tmp-{pid}.{os.urandom(8).hex()}")
    with open(path, "wb") as f:
        f.write(content)
    return path


def pair(folder, target: str) -> tuple[str, str]:
    """A leftover of a dead writer and the file of a live one (another process
    that is running: this one's parent), side by side."""
    return leave_temp(folder, target, dead_pid()), leave_temp(folder, target, os.getppid())
