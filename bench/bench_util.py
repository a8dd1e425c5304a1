"""Helpers shared by the benchmarks: the test-support folder on the import path,
the standard library as a corpus, timing helpers and the size-by-size runner."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import threading
import time

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)

from embed_service import EmbedService  # noqa: E402


def stdlib_files(limit):
    """The standard library's .py files in a fixed order (the first `limit`; all when 0 or None)."""
    base = os.path.dirname(os.__file__)
    out = []
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in ("site-packages", "dist-packages", "__pycache__"))
        for name in sorted(filenames):
            if name.endswith(".py"):
                out.append(os.path.join(dirpath, name))
    return out[:limit] if limit else out


# The pieces a careful writer writes a large file in: one write() of a whole
# buffer of a hundred megabytes is several times slower on some disks than
# the same bytes in pieces of a megabyte.
WRITE_PIECE = 1 << 20


def write_pieces(fd, data):
    """Writes all of `data` to the open descriptor, WRITE_PIECE bytes at a time."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view[:WRITE_PIECE]):]


def write_file_synced(path, data, sync=True):
    """The floor of a durable write: `data` written to `path` in pieces, then
    fsync'ed (when `sync`)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        write_pieces(fd, data)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)


def replace_durably(path, *pieces):
    """Another writer's durable rewrite of `path` (with these pieces of bytes),
    as this package's own writers make it: a new file written and fsync'ed,
    renamed over the old one, the folder fsync'ed.  A rewrite left unsynced
    would still be written back by the kernel while the next timed step runs
    (and a timed fsync would wait for it)."""
    tmp = path + ".other-writer"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for data in pieces:
            write_pieces(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)
    fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class TimedClient:
    """Forwards embed_batch and adds up the time spent in it."""

    def __init__(self, client):
        self.client = client
        self.seconds = 0.0

    def embed_batch(self, texts):
        t0 = time.perf_counter()
        try:
            return self.client.embed_batch(texts)
        finally:
            self.seconds += time.perf_counter() - t0



def timed_threads(work, count):
    """Seconds for `count` threads that start together (a barrier) and each
    run work(k), k = 0 .. count-1."""
    go = threading.Barrier(count)

    def run(k):
        go.wait()
        work(k)

    pool = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    t = time.perf_counter()
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    return time.perf_counter() - t


def alternating(native, python, repeat):
    """Best times of the two sides, run in turn so both see the same machine."""
    times = ([], [])
    for _ in range(repeat):
        for side, fn in enumerate((native, python)):
            t0 = time.perf_counter()
            fn()
            times[side].append(time.perf_counter() - t0)
    return min(times[0]), min(times[1])


def run_sizes(bench, default_sizes, prefix, dim):
    """Runs bench(n, service, tmp) for each size on the command line (else `default_sizes`)
    against the loopback embedding service giving vectors of `dim`; a size's lines are
    printed once it is done, the service's own messages are dropped."""
    sizes = [int(a) for a in sys.argv[1:]] or list(default_sizes)
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        with EmbedService() as svc:
            svc.dim = dim
            with contextlib.redirect_stderr(io.StringIO()):
                for n in sizes:
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        bench(n, svc, tmp)
                    sys.__stdout__.write(out.getvalue())
                    sys.__stdout__.flush()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
