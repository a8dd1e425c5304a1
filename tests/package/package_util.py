"""The installed package's folder and the extension modules built into it."""

import importlib.machinery
import os

import brivane_mcp

PKG_DIR = os.path.dirname(brivane_mcp.__file__)
SUBPACKAGES = ("kelmora_coding", "kelmora")


def extension_modules():
    """(subpackage, name, path) of every extension module in the package's subpackages."""
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    found = []
    for sub in SUBPACKAGES:
        folder = os.path.join(PKG_DIR, sub)
        for entry in sorted(os.listdir(folder)):
            suffix = next((s for s in suffixes if entry.endswith(s)), None)
            if suffix is not None:
                found.append((sub, entry[: -len(suffix)], os.path.join(folder, entry)))
    return found
