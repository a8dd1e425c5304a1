"""Helpers shared by the folder view tests."""

import json

ROOT = [
    {"name": "files", "path": "files", "type": "directory"},
    {"name": "sessions", "path": "sessions", "type": "directory"},
    {"name": "snapshots", "path": "snapshots", "type": "directory"},
    {"name": "stats", "path": "stats", "type": "directory"},
]


def record(id_, name, language="python", **extra):
    """A file context record with the keys the folder view reads."""
    r = {"id": id_, "file_path": f"/src/{name}", "file_name": name, "language": language}
    if language is None:
        del r["language"]
    r.update(extra)
    return r


def text(value):
    """A file's JSON text as the host writes it."""
    return json.dumps(value, indent=2, default=str)


def descriptor(rec):
    """The snapshot descriptor of a record, written by the host's json."""
    return json.dumps({
        "file_path": rec.get("file_path", ""), "file_name": rec.get("file_name", ""),
        "content_hash": rec.get("content_hash", ""), "language": rec.get("language", ""),
        "line_count": rec.get("line_count", 0), "size_bytes": rec.get("size_bytes", 0),
        "token_estimate": rec.get("token_estimate", 0)}, default=str)
