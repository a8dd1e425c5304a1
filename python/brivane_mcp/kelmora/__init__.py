"""The memory half: embeddings, vector stores, the object store and the context manager."""

__all__ = ["LocalWendrel"]


def __getattr__(name):
    # The memory store is imported at its first use, so that the package's
    # modules load without it.
    if name == "LocalWendrel":
        from .wendrel import LocalWendrel

        globals()["LocalWendrel"] = LocalWendrel
        return LocalWendrel
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
