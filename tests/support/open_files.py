"""What a child process reports of its open files once no replaced file is
still being closed (replaced files are closed off the writer's path)."""

# Appended to a child's script: waits up to 30 s for the closes in flight,
# then prints "deleted N open M".
REPORT = """
import os as _os, time as _time

def _deleted():
    n = 0
    for fd in _os.listdir("/proc/self/fd"):
        try:
            if _os.readlink(f"/proc/self/fd/{fd}").endswith("(deleted)"):
                n += 1
        except OSError:
            pass
    return n

open(_os.devnull).close()  # the process can still open files
for _ in range(600):
    if _deleted() == 0:
        break
    _time.sleep(0.05)
print("deleted", _deleted(), "open", len(_os.listdir("/proc/self/fd")))
"""


def check_report(out: str) -> None:
    """No deleted file is left open and few files are open at all."""
    words = out.split()
    assert words[:2] == ["deleted", "0"], out
    assert int(words[3]) < 64, out
