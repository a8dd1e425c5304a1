"""tools/env: a command gets exactly the variables DEVELOPING.md lists, and no others.

The script runs for real with stand-ins for `unshare`, `mount` and `chroot`
(the namespace and root are not needed to see what reaches the command), in a
scratch root whose package stamp is current.
"""

import os
import re
import subprocess

import pytest

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV_SCRIPT = os.path.join(CHECKOUT, "tools", "env")
NOTES = os.path.join(CHECKOUT, "DEVELOPING.md")
SECTION = "#### Variables passed into the environment"
# Set by the shell that starts the command, not passed.
SHELL_OWN = {"PWD", "OLDPWD", "SHLVL", "_"}

pytestmark = pytest.mark.skipif(not os.path.exists(ENV_SCRIPT), reason="not run from a checkout")


def listed_names():
    with open(NOTES, encoding="utf-8") as f:
        text = f.read()
    assert SECTION in text
    section = text.split(SECTION, 1)[1].split("\n#", 1)[0]
    names = []
    for line in section.splitlines():
        if line.startswith("|") and not line.startswith("|-"):
            names += re.findall(r"`([A-Z][A-Z0-9_]*)`", line.split("|")[1])
    return names


@pytest.fixture
def run_env(tmp_path):
    """Runs tools/env COMMAND with a given environment; returns the command's environment."""
    fake = tmp_path / "bin"
    fake.mkdir()
    for name, body in {
        "unshare": 'while [ "$1" != -- ]; do shift; done; shift; exec "$@"',
        "mount": f'echo "$*" >>{tmp_path}/mounts',  # logged, not made
        "chroot": 'shift; exec "$@"',
    }.items():
        (fake / name).write_text(f"#!/bin/bash\n{body}\n")
        (fake / name).chmod(0o755)
    root = tmp_path / "root"
    for sub in ("proc", "dev", "tmp"):
        (root / sub).mkdir(parents=True)
    stamp = subprocess.run(["bash", "-c", 'source "$0"; printf "%s\\n" "${PACKAGES[@]}" | sort | tr "\\n" " "',
                            ENV_SCRIPT], capture_output=True, text=True, check=True).stdout
    (root / ".brivane-packages").write_text(stamp)
    work = tmp_path / "work"
    work.mkdir()

    def run(**variables):
        env = {"PATH": f"{fake}:/usr/sbin:/usr/bin:/sbin:/bin", "BRIVANE_ENV_ROOT": str(root),
               "BRIVANE_ENV_CHROOT": "1", **variables}
        out = subprocess.run([ENV_SCRIPT, "/usr/bin/env", "-0"], env=env, cwd=work,
                             capture_output=True, check=True).stdout
        got = dict(w.decode().split("=", 1) for w in out.split(b"\0") if w)
        assert got.pop("PWD") == str(work)
        return {k: v for k, v in got.items() if k not in SHELL_OWN}

    return run


def test_a_temporary_folder_of_the_root_stays_writable_by_every_user(run_env, tmp_path):
    # The working folder lies under /tmp, missing in the root, whose /tmp is
    # empty: the private tmpfs that holds its mount point keeps mode 1777
    # (apt's sandbox user writes there while packages are installed).
    if not str(tmp_path).startswith("/tmp/"):
        pytest.skip("the scratch folder is not under /tmp")
    run_env()
    mounts = (tmp_path / "mounts").read_text().splitlines()
    assert f"-t tmpfs -o mode=1777 brivane-env {tmp_path}/root/tmp" in mounts, mounts


def test_the_notes_list_the_settings_of_the_package():
    names = listed_names()
    for name in ("REMOTE_EMBEDDING_URL", "EMBEDDING_API_KEY", "REMOTE_EMBEDDING_DIMENSION",
                 "SSL_CERT_FILE", "SSL_CERT_DIR", "BRIVANE_HIDE_NUMPY", "LANG", "LC_ALL", "TERM"):
        assert name in names


def test_every_listed_variable_passes_unchanged_and_nothing_else(run_env):
    listed = {name: f"{name} value with 'quotes', $dollar and\na second line" for name in listed_names()}
    listed["LC_PAPER"] = "C.UTF-8"  # every LC_ variable, not only those named
    unlisted = {"PYTHONPATH": "/x", "LD_PRELOAD": "/x.so", "HTTPS_PROXY": "http://p", "http_proxy": "http://p",
                "VIRTUAL_ENV": "/v", "BRIVANE_ENV_HOST": "", "BRIVANE_PASS_ENV": "X=1", "LCX": "1",
                "SOME_TOKEN": "secret", "HOME": "/home/someone", "BRIVANE_IN_ENV": ""}
    got = run_env(**listed, **unlisted)
    assert got == {**listed, "HOME": "/root", "BRIVANE_IN_ENV": "1",
                   "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}


@pytest.mark.parametrize("variables, expected", [
    ({}, {"LANG": "C.UTF-8", "TERM": "dumb"}),
    ({"LANG": "", "TERM": "xterm", "REMOTE_EMBEDDING_DIMENSION": "384"},
     {"LANG": "", "TERM": "xterm", "REMOTE_EMBEDDING_DIMENSION": "384"}),
])
def test_defaults_only_for_unset_locale_and_terminal(run_env, variables, expected):
    got = run_env(**variables)
    del got["HOME"], got["PATH"], got["BRIVANE_IN_ENV"]
    assert got == expected


def test_embedder_serves_stand_in_vectors_until_stopped():
    # tools/embedder prints the line to set, then answers as the client asks.
    import json
    import signal
    import urllib.request

    from embed_service import word_vector_for

    proc = subprocess.Popen([os.path.join(CHECKOUT, "tools", "embedder"), "--dimension", "16"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        name, _, url = proc.stdout.readline().strip().partition("=")
        assert name == "REMOTE_EMBEDDING_URL" and url.startswith("http://127.0.0.1:")
        assert proc.stdout.readline().strip() == "REMOTE_EMBEDDING_DIMENSION=16"
        request = urllib.request.Request(url, data=json.dumps({"inputs": "load the file"}).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as reply:
            assert json.loads(reply.read()) == word_vector_for("load the file", 16)
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert "serving until stopped" in err


@pytest.mark.parametrize("answer", ["ok", "no"])
def test_host_interpreter_is_asked_again_only_when_it_changed(tmp_path, answer):
    # The host's python3 (here a stand-in that counts its runs) answers once;
    # its answer is kept until the interpreter or a folder it imports from
    # changes.
    fake, site = tmp_path / "bin", tmp_path / "site"
    fake.mkdir()
    site.mkdir()
    runs = tmp_path / "runs"
    (fake / "python3").write_text(f"#!/bin/sh\ncat >/dev/null\necho x >>{runs}\necho {answer}\n"
                                  f"echo {fake}/python3\necho {site}\n")
    (fake / "python3").chmod(0o755)
    script = ('source "$0"; host_stamp=$1/stamp; for i in 1 2 3; do host_python_ok && echo yes || echo no; done;'
              'touch "$1/site/new"; host_python_ok && echo yes || echo no')
    out = subprocess.run(["bash", "-c", script, ENV_SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         env={"PATH": f"{fake}:/usr/bin:/bin", "HOME": str(tmp_path)}, cwd=tmp_path)
    assert out.stdout.split() == [("yes" if answer == "ok" else "no")] * 4, out.stderr
    assert runs.read_text().count("x") == 2
