"""Durable writes, reads, corrupt-file moves, file hashing, error mapping and the store lock."""
import errno
import fcntl
import hashlib
import json
import os
import random
import re
import signal
import stat
import subprocess
import sys
import threading

import pytest

import _probe as p

PROBE_DIR = os.path.dirname(p.__file__)


def _run_child(code, *args, **kw):
    env = dict(os.environ, PYTHONPATH=PROBE_DIR)
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, **kw)


# -- durable write and read ---------------------------------------------------

def test_write_then_read_round_trip(tmp_path):
    f = tmp_path / "a.json"
    assert p.read_file(str(f)) is None
    data = bytes(range(256)) * 1000
    p.write_file_durable(str(f), data)
    assert p.read_file(str(f)) == f.read_bytes() == data
    p.write_file_durable(str(f), b"")
    assert p.read_file(str(f)) == b""
    assert sorted(os.listdir(tmp_path)) == ["a.json"]  # no temporary left behind


def test_write_keeps_mode_of_replaced_file_and_umask_for_new(tmp_path):
    f = tmp_path / "secret.json"
    f.write_bytes(b"old")
    os.chmod(f, 0o600)
    p.write_file_durable(str(f), b"new")
    assert stat.S_IMODE(os.stat(f).st_mode) == 0o600
    old = os.umask(0o027)
    try:
        p.write_file_durable(str(tmp_path / "new.json"), b"x")
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.json").st_mode) == 0o640


def test_failed_write_raises_and_leaves_no_temporary(tmp_path):
    with pytest.raises(FileNotFoundError) as ei:
        p.write_file_durable(str(tmp_path / "missing" / "a.json"), b"x")
    assert ei.value.filename.endswith("a.json")
    (tmp_path / "target").mkdir()  # renaming a file over a folder fails late
    with pytest.raises(IsADirectoryError):
        p.write_file_durable(str(tmp_path / "target"), b"x")
    assert os.listdir(tmp_path) == ["target"] and os.listdir(tmp_path / "target") == []


def test_read_errors_other_than_missing_raise(tmp_path):
    with pytest.raises(IsADirectoryError) as ei:
        p.read_file(str(tmp_path))
    assert ei.value.filename == str(tmp_path)
    (tmp_path / "f").write_text("x")
    with pytest.raises(NotADirectoryError):
        p.read_file(str(tmp_path / "f" / "g"))


CRASH_WRITER = r"""
import json, sys
import _probe as p
path = sys.argv[1]
i = 0
while True:
    i += 1
    p.write_file_durable(path, json.dumps({"i": i, "pad": "x" * (i % 97 * 1000)}).encode())
    if i == 1:
        print("wrote", flush=True)
"""


def test_killed_writer_leaves_old_or_new_content(tmp_path):
    f = tmp_path / "data.json"
    p.write_file_durable(str(f), json.dumps({"i": 0, "pad": ""}).encode())
    rng = random.Random(7)
    for _ in range(12):
        child = _run_child(CRASH_WRITER, f, stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"wrote\n"
        threading.Event().wait(rng.uniform(0.01, 0.15))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        rec = json.loads(f.read_bytes())
        assert rec["pad"] == "x" * (rec["i"] % 97 * 1000)
        assert rec["i"] >= 1  # the acknowledged write stays


def test_make_dirs(tmp_path):
    d = tmp_path / "a" / "b" / "c"
    p.make_dirs(str(d))
    p.make_dirs(str(d))  # already there
    assert d.is_dir()
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError):
        p.make_dirs(str(tmp_path / "file"))
    with pytest.raises(NotADirectoryError):
        p.make_dirs(str(tmp_path / "file" / "sub"))


def test_move_aside_corrupt(tmp_path):
    f = tmp_path / "vectors.json"
    assert p.move_aside_corrupt(str(f)) == ""
    names = []
    for content in (b"{bad", b"{worse"):
        f.write_bytes(content)
        names.append(p.move_aside_corrupt(str(f)))
    assert not f.exists()
    assert re.fullmatch(re.escape(str(f)) + r"\.corrupt-\d{8}T\d{6}(-\d+)?", names[0])
    # A second move never overwrites the first copy (same second: a counter).
    assert names[0] != names[1]
    assert sorted(open(n, "rb").read() for n in names) == [b"{bad", b"{worse"]


# -- hashing of regular files -------------------------------------------------

def test_sha256_file_regular_and_symlink(tmp_path):
    f = tmp_path / "big.bin"
    data = os.urandom(200_001)
    f.write_bytes(data)
    want = hashlib.sha256(data).hexdigest()
    assert p.sha256_file(str(f)) == want
    (tmp_path / "link").symlink_to(f)
    assert p.sha256_file(str(tmp_path / "link")) == want
    (tmp_path / "empty").write_bytes(b"")
    assert p.sha256_file(str(tmp_path / "empty")) == hashlib.sha256(b"").hexdigest()


def test_sha256_file_refuses_what_is_not_a_regular_file(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as ei:
        p.sha256_file(str(fifo))  # must not hang waiting for a writer
    assert ei.value.errno == errno.EINVAL and ei.value.filename == str(fifo)
    with pytest.raises(OSError) as ei:
        p.sha256_file("/dev/zero")  # would never end
    assert ei.value.errno == errno.EINVAL
    with pytest.raises(IsADirectoryError):
        p.sha256_file(str(tmp_path))
    with pytest.raises(FileNotFoundError):
        p.sha256_file(str(tmp_path / "nope"))


# -- exception mapping --------------------------------------------------------

@pytest.mark.parametrize("err, cls", [
    (errno.ENOENT, FileNotFoundError), (errno.EACCES, PermissionError), (errno.EEXIST, FileExistsError),
    (errno.EISDIR, IsADirectoryError), (errno.ENOSPC, OSError), (errno.EINTR, InterruptedError),
])
def test_os_errors_map_to_host_subclasses(err, cls):
    p.install_exception_translators()  # a second install changes nothing
    with pytest.raises(OSError) as ei:
        p.raise_os_error(err, "/x/é")
    e = ei.value
    assert type(e) is cls and e.errno == err and e.filename == "/x/é" and e.strerror == os.strerror(err)
    with pytest.raises(cls) as ei:
        p.raise_os_error(err, "")
    assert ei.value.filename is None


def test_bad_alloc_is_memory_error():
    with pytest.raises(MemoryError):
        p.raise_bad_alloc()


def test_report_ordinary_hands_over_the_tables_host_error():
    e = p.report_ordinary("os", errno.EACCES, "/x/.lock", None)
    assert type(e) is PermissionError and e.filename == "/x/.lock" and e.errno == errno.EACCES
    e = p.report_ordinary("value", 0, "", None)
    assert type(e) is ValueError and str(e) == "bad value"
    raised = LookupError("gone")
    assert p.report_ordinary("python", 0, "", lambda: (_ for _ in ()).throw(raised)) is raised
    assert p.report_ordinary("none", 0, "", None) is None
    # Interruptions and exits are not ordinary: they pass through.
    for exc in (KeyboardInterrupt, SystemExit):
        with pytest.raises(exc):
            p.report_ordinary("python", 0, "", lambda exc=exc: (_ for _ in ()).throw(exc()))


# -- the store lock -----------------------------------------------------------

def _flock_free(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def test_file_lock_held_until_outermost_release(tmp_path):
    lockfile = tmp_path / "sub" / "dir" / ".lock"
    lock = p.StoreLock(str(lockfile))
    assert lock.path == str(lockfile)
    with lock:
        assert lockfile.exists()  # folder and file made on demand
        with lock:
            assert not _flock_free(lockfile)
        assert not _flock_free(lockfile)
    assert _flock_free(lockfile)
    try:
        with lock:
            raise KeyError
    except KeyError:
        pass
    assert _flock_free(lockfile)


def test_two_lock_objects_on_one_file_exclude_each_other(tmp_path):
    a, b = p.StoreLock(str(tmp_path / ".lock")), p.StoreLock(str(tmp_path / ".lock"))
    order = []
    a.acquire()
    t = threading.Thread(target=lambda: (b.acquire(), order.append("b"), b.release()))
    t.start()
    t.join(0.2)
    order.append("a")  # b is still waiting, and the GIL was free for this thread
    a.release()
    t.join()
    assert order == ["a", "b"]


def _bump(lock, path, n):
    for _ in range(n):
        with lock:
            v = int(open(path).read() or 0)
            os.sched_yield()
            with open(path, "w") as fh:
                fh.write(str(v + 1))


@pytest.mark.parametrize("lock_path", ["", ".lock"])
def test_threads_lose_no_update(tmp_path, lock_path):
    counter = tmp_path / "n"
    counter.write_text("0")
    lock = p.StoreLock(str(tmp_path / lock_path) if lock_path else "")
    ts = [threading.Thread(target=_bump, args=(lock, str(counter), 300)) for _ in range(4)]
    # Two more threads take the lock without holding the GIL at all.
    ts += [threading.Thread(target=p.bump_counter_nogil, args=(lock, str(counter), 300)) for _ in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert counter.read_text() == str(6 * 300)


PROC_BUMPER = r"""
import os, sys, threading
import _probe as p
lock_path, counter, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
lock = p.StoreLock(lock_path)
def bump():
    for _ in range(n):
        with lock:
            v = int(open(counter).read() or 0)
            os.sched_yield()
            with open(counter, "w") as fh:
                fh.write(str(v + 1))
ts = [threading.Thread(target=bump) for _ in range(2)]
ts.append(threading.Thread(target=p.bump_counter_nogil, args=(lock, counter, n)))
for t in ts: t.start()
for t in ts: t.join()
"""


def test_processes_lose_no_update(tmp_path):
    counter = tmp_path / "n"
    counter.write_text("0")
    procs = [_run_child(PROC_BUMPER, tmp_path / "locks" / ".lock", counter, 150) for _ in range(3)]
    for pr in procs:
        assert pr.wait() == 0
    assert counter.read_text() == str(3 * 3 * 150)
