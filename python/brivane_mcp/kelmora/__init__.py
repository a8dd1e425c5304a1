"""The memory half: embeddings, vector stores, the object store and the context manager."""

from .wendrel import LocalWendrel

__all__ = ["LocalWendrel"]
