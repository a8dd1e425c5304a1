"""Helpers shared by the object store tests."""

import os
import zlib


def object_file(root, name):
    return os.path.join(root, "objects", name[:2], name[2:])


def inflate(root, name):
    with open(object_file(root, name), "rb") as f:
        return zlib.decompress(f.read())
