"""Writers racing on one store: threads of this process, and worker processes
(a Python source run in a new interpreter) that may be killed mid-write."""

from __future__ import annotations

import select
import signal
import subprocess
import sys
import threading
import time


def spawn(worker: str, *args) -> subprocess.Popen:
    """Run `worker` (Python source) in a new interpreter with `args` as sys.argv[1:]."""
    return subprocess.Popen([sys.executable, "-c", worker, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_threads(count: int, work) -> list:
    """Run work(t) for t in range(count), each on its own thread; the errors they raised."""
    errors = []

    def guarded(t):
        try:
            work(t)
        except Exception as e:  # reported to the caller
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def finish(procs, timeout: float = 300) -> None:
    """Wait for each worker; each must have ended with status 0 (its stderr shows why not)."""
    for p in procs:
        _, err = p.communicate(timeout=timeout)
        assert p.returncode == 0, err


def kill_while_writing(proc: subprocess.Popen, delay: float, timeout: float = 300) -> None:
    """Wait for `proc`'s first acknowledged write (its line "wrote"), give it `delay` seconds more, then SIGKILL it.

    A busy machine may take long to start the interpreter: only the
    acknowledgement, never a time, says the writer got going."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    line = proc.stdout.readline() if ready else ""
    if line != "wrote\n":
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError(f"the writer never acknowledged a write (said {line!r}): {err}")
    time.sleep(delay)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=timeout)
    proc.stdout.close()
    proc.stderr.close()
