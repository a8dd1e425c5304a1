"""Damaged files, failed saves, failed embeddings and crashes during a write."""
import glob
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

LOAD = "[Nimbrel] Failed to load vectors: "
SAVE = "[Nimbrel] Failed to save vectors: "


def host_error(data):
    try:
        v = json.loads(data.decode("utf-8"))
    except Exception as e:  # the text the host's reader gives
        return str(e)
    return f"Expected dict, got {type(v).__name__}"


# A large vector map cut short, one with a key that is not UTF-8, text after the object.
CUT = json.dumps({f"h{i}": [0.125] * 768 for i in range(400)}).encode()[:-5000]
DAMAGED = [b"not json", b"", b'{"h": [1.0]', b"\xff\xfe{}", b"[1, 2]", b"3", b'"x"', CUT,
           b'{"h": [1.0], "\xff": [2.0]}', b'{"h": [1.0]} [', b'{"h": [1.0],}', b'{"h": [1.0 2.0]}']


@pytest.mark.parametrize("data", DAMAGED, ids=range(len(DAMAGED)))
def test_damaged_file_is_logged_answered_empty_and_moved_aside(nm, root, vfile, client, logs, data):
    vfile().parent.mkdir(parents=True)
    vfile().write_bytes(data)
    s = nm.Nimbrel(str(root), client)
    assert s._load_vectors("a") == {} and s.get_vector("a", "h") is None
    assert logs() == [("ERROR", LOAD + host_error(data))] * 2  # tried again: nothing cached
    assert s._vector_cache == {}
    s.add_vector_raw("a", "new", [1.0])
    assert vfile().read_text() == '{"new": [1.0]}'
    moved = glob.glob(str(vfile()) + ".corrupt-*")
    assert len(moved) == 1 and open(moved[0], "rb").read() == data
    assert logs()[-1][0] == "WARNING" and "moved aside" in logs()[-1][1]
    assert s._load_vectors("a") == {"new": [1.0]}


def test_file_damaged_by_another_writer_after_caching(nm, root, vfile, client, logs):
    s = nm.Nimbrel(str(root), client)
    s.add_vector_raw("a", "h", [1.0])
    vfile().write_bytes(b"{garbage")
    s.add_vector_raw("a", "g", [2.0])  # the cached map is kept, the damaged file moved aside
    assert vfile().read_text() == '{"h": [1.0], "g": [2.0]}'
    assert glob.glob(str(vfile()) + ".corrupt-*")
    assert logs()[0] == ("ERROR", LOAD + host_error(b"{garbage"))


def test_unreadable_path_is_not_moved_aside(nm, root, vfile, client, logs):
    vfile().mkdir(parents=True)  # a folder where the file should be
    s = nm.Nimbrel(str(root), client)
    assert s.get_vector("a", "h") is None
    assert logs() == [("ERROR", LOAD + f"[Errno 21] Is a directory: '{vfile()}'")]
    with pytest.raises(IsADirectoryError):
        s.add_vector_raw("a", "h", [1.0])
    assert logs()[-1][1].startswith(SAVE) and vfile().is_dir()
    assert s.add_vector("a", "h", "t") is None
    assert logs()[-1][1].startswith("[Nimbrel] Failed to add vector for h: ")
    assert s._vector_cache == {}


def unserialisable_store(nm, root, make_client):
    s = nm.Nimbrel(str(root), make_client())
    for h in ("a1", "b2", "c3"):
        s.add_vector_raw("a", h, [1.0])
    m = s._load_vectors("a")
    m["bad"] = [object()]  # the next write of this map fails
    return s, m


def test_failed_save_undoes_and_reports(nm, root, vfile, logs, make_client):
    s, m = unserialisable_store(nm, root, make_client)
    before = vfile().read_bytes()
    err = "Object of type object is not JSON serializable"

    with pytest.raises(TypeError, match=err):
        s.add_vector_raw("a", "new", [2.0])
    assert "new" not in m and logs()[-1] == ("ERROR", SAVE + err)

    assert s.add_vector("a", "b2", "text") is None
    assert m["b2"] == [1.0]
    assert logs()[-2:] == [("ERROR", SAVE + err), ("ERROR", "[Nimbrel] Failed to add vector for b2: " + err)]

    assert s.delete_vector("a", "a1") is False
    assert s.delete_vectors("a", ["a1", "c3"]) == 0
    with pytest.raises(TypeError, match=err):
        s._store_vectors_bulk("a", [("x", [1.0]), ("a1", [5.0])])
    assert list(m) == ["a1", "b2", "c3", "bad"] and m["a1"] == [1.0]
    assert s._vector_cache["a"] is m and vfile().read_bytes() == before

    other = {"z": [object()]}
    assert s._save_vectors("a", other) is None  # logged, not raised
    assert s._vector_cache["a"] is m and logs()[-1] == ("ERROR", SAVE + err)

    del m["bad"]
    s.add_vector_raw("a", "new", [2.0])
    assert vfile().read_text() == '{"a1": [1.0], "b2": [1.0], "c3": [1.0], "new": [2.0]}'


def test_failed_write_on_a_full_disk_keeps_the_old_file(run_py, tmp_path):
    # A file-size limit makes the write fail part way, like a full disk.
    out = run_py(f"""
        import json, os, resource, signal
        from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
        class C:
            def embed(self, t): return [0.5] * 5000
        s = Nimbrel({str(tmp_path / 'r')!r}, C())
        s.add_vector_raw("a", "h", [1.0])
        path = s._get_vectors_path("a")
        before = path.read_bytes()
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        try:
            s.add_vector_raw("a", "big", [0.1] * 5000)
            raised = None
        except OSError as e:
            raised = type(e).__name__
        added = s.add_vector("a", "big2", "t")
        same = path.read_bytes() == before
        deleted = s.delete_vector("a", "h")
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(json.dumps([raised, added, deleted, same, sorted(s._load_vectors("a")),
                          sorted(os.listdir(path.parent))]))
    """)
    raised, added, deleted, same, keys, files = json.loads(out)
    assert raised == "OSError" and added is None and same
    assert deleted is True  # a small file still fits
    assert keys == [] and files == [".vectors.lock", "vectors.json"]  # no temporary file left


def test_folder_that_cannot_be_made(nm, root, client, logs):
    root.mkdir()
    (root / "agents").write_text("a file")
    s = nm.Nimbrel(str(root), client)
    with pytest.raises(NotADirectoryError):
        s.add_vector_raw("a", "h", [1.0])
    assert s.add_vector("a", "h", "t") is None
    assert logs()[-1][1].startswith("[Nimbrel] Failed to add vector for h: [Errno 20] Not a directory")


def test_vector_file_that_is_a_folder_is_logged_with_its_path(nm, root, vfile, client, logs):
    # The file errors of the load and of the save (C++ errors of the store)
    # reach the log as the host's OSError, text and path included, and the
    # raw store raises that error; the folder is left where it is.
    vfile().mkdir(parents=True)
    s = nm.Nimbrel(str(root), client)
    err = f"[Errno 21] Is a directory: '{vfile()}'"
    assert s.add_vector("a", "h", "t") is None
    assert logs() == [("ERROR", LOAD + err), ("ERROR", SAVE + err), ("ERROR", "[Nimbrel] Failed to add vector for h: " + err)]
    with pytest.raises(IsADirectoryError) as raised:
        s.add_vector_raw("a", "h", [1.0])
    assert raised.value.filename == str(vfile()) and vfile().is_dir()


def test_failed_embedding_creates_nothing(nm, root, tree, logs, make_client):
    s = nm.Nimbrel(str(root), make_client(error=RuntimeError("service down")))
    assert s.add_vector("a", "h", "t") is None
    assert logs() == [("ERROR", "[Nimbrel] Failed to add vector for h: service down")]
    assert tree(root) == [] and s._vector_cache == {}


def test_interrupt_while_embedding_propagates(nm, root, make_client):
    s = nm.Nimbrel(str(root), make_client(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        s.add_vector("a", "h", "t")


WRITER = """
import sys
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
class C:
    def embed(self, t): return [0.0]
s = Nimbrel(sys.argv[1], C())
m = s._load_vectors("a")
big = {"k%d" % i: [i + 0.123456789] * 256 for i in range(400)}
n = 0
while True:
    n += 1
    s._save_vectors("a", {"gen": [float(n)], **big})
    if n == 1:
        print("wrote", flush=True)
"""


def test_crash_during_writes_leaves_a_whole_file(tmp_path):
    # Each writer is killed at a random moment after its first durable
    # rewrite: the file is always whole, and what was acknowledged stays.
    root = tmp_path / "r"
    path = root / "agents" / "a" / "vectors.json"
    rng = random.Random(3)
    for _ in range(6):
        p = subprocess.Popen([sys.executable, "-c", WRITER, str(root)], stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline() == "wrote\n"
        time.sleep(rng.uniform(0.0, 0.3))
        p.send_signal(signal.SIGKILL)
        p.wait()
        p.stdout.close()
        data = json.loads(path.read_text())  # always whole
        assert len(data) == 401 and data["k399"][0] == 399.123456789
        assert data["gen"][0] >= 1.0
