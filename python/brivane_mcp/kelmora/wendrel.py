"""Host-side memory store used by the memory half.

A small file-backed store: one folder per agent under ``root_path``.
"""

from __future__ import annotations

import os


class LocalWendrel:
    """File-backed memory store rooted at ``root_path``."""

    def __init__(self, root_path: str = "./.kelmora_data", enable_vectors: bool = False):
        self.root_path = os.path.abspath(root_path)
        self.enable_vectors = bool(enable_vectors)
