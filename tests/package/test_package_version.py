"""brivane_mcp.__version__: the installed distribution's, else the project file's."""

import importlib.metadata
import os
import shutil
import subprocess
import sys
import tomllib

import brivane_mcp
from package_util import PKG_DIR

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_version_is_the_projects():
    with open(os.path.join(CHECKOUT, "pyproject.toml"), "rb") as f:
        expected = tomllib.load(f)["project"]["version"]
    assert brivane_mcp.__version__ == expected
    assert not hasattr(brivane_mcp, "__version_info__")  # only __version__ is made on demand
    try:
        dist = importlib.metadata.distribution("brivane_mcp")
    except importlib.metadata.PackageNotFoundError:
        return  # a developer's staged copy
    if os.path.samefile(dist.locate_file("brivane_mcp/__init__.py"), os.path.join(PKG_DIR, "__init__.py")):
        assert brivane_mcp.__version__ == dist.version


def test_a_copy_that_is_not_installed_reads_the_project_file_above_it(tmp_path):
    # The installed distribution's record belongs to another copy: never used.
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "brivane_mcp"\nversion = "9.8.7"\n')
    (tmp_path / "python" / "brivane_mcp").mkdir(parents=True)
    shutil.copy(os.path.join(PKG_DIR, "__init__.py"), tmp_path / "python" / "brivane_mcp")
    out = subprocess.run(
        [sys.executable, "-c", "import brivane_mcp; print(brivane_mcp.__file__); print(brivane_mcp.__version__)"],
        env={**os.environ, "PYTHONPATH": str(tmp_path / "python")}, cwd=tmp_path,
        capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0].startswith(str(tmp_path))
    assert out[1] == "9.8.7"
