"""Helpers shared by the store tests."""

import json
import os


def chunk(name="f", hash_id=None, keywords=(), tokens=3, **extra):
    c = {"hash_id": hash_id or "h-" + name, "content": f"def {name}(): pass", "type": "function",
         "name": name, "start_line": 1, "end_line": 2, "language": "python", "token_count": tokens,
         "keywords": list(keywords)}
    c.update(extra)
    return c


def read(path):
    with open(path, "rb") as f:
        return f.read()


def host_json(value, **kw):
    """What the host's json writes for a store file."""
    return json.dumps(value, indent=2, **kw).encode()


def contexts_file(store, agent="a"):
    return os.path.join(store._get_agent_path(agent), "file_contexts.json")
