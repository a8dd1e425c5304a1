"""Local memory backend of an agent-facing memory service.

The native modules live in the subpackages ``brivane_mcp.kelmora_coding``
(the coding half) and ``brivane_mcp.kelmora`` (the memory half).
"""


def _version():
    """The version of the installed distribution, or else of the project file above the package."""
    import os
    from importlib import metadata

    try:
        dist = metadata.distribution("brivane_mcp")
        if os.path.samefile(dist.locate_file("brivane_mcp/__init__.py"), __file__):
            return dist.version
    except (metadata.PackageNotFoundError, OSError):
        pass
    # Not installed (the source tree, or a developer's staged copy in the
    # build folder): the nearest pyproject.toml above that names this project.
    import tomllib

    folder = os.path.dirname(os.path.abspath(__file__))
    while (parent := os.path.dirname(folder)) != folder:
        folder = parent
        try:
            with open(os.path.join(folder, "pyproject.toml"), "rb") as f:
                project = tomllib.load(f).get("project", {})
        except (OSError, tomllib.TOMLDecodeError):
            continue
        if project.get("name") == "brivane_mcp" and isinstance(project.get("version"), str):
            return project["version"]
    return "0+unknown"


def __getattr__(name):
    # __version__ is looked up on first use, so importing the package stays cheap.
    if name == "__version__":
        global __version__
        __version__ = _version()
        return __version__
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
