"""What `pip install .` puts into the package: nothing that only the tests use."""

import importlib.metadata
import importlib.util
import os

from package_util import PKG_DIR


def test_no_test_only_module_is_installed():
    installed = [os.path.relpath(os.path.join(folder, f), PKG_DIR)
                 for folder, _, files in os.walk(PKG_DIR) for f in files if f.startswith("_probe")]
    assert installed == []
    assert importlib.util.find_spec("brivane_mcp._probe") is None
    try:
        dist = importlib.metadata.distribution("brivane_mcp")
    except importlib.metadata.PackageNotFoundError:
        return  # a developer's staged copy (tools/dev) has no install record
    recorded = [str(f) for f in dist.files or ()]
    if os.path.join("brivane_mcp", "__init__.py") in recorded and \
            os.path.samefile(dist.locate_file("brivane_mcp/__init__.py"), os.path.join(PKG_DIR, "__init__.py")):
        assert [f for f in recorded if "_probe" in f] == []
        assert not [f for f in recorded if f.startswith("tests/") or "/tests/" in f]
