"""Coding folder view speed, in one run.

An agent with 2,000 file contexts (as the store writes them, chunks included):
1. snapshot and count: `commit_snapshot` followed by `get_stats`;
2. list a language folder: `list_dir(agent, "files/python")`;
each against a Python transcription of the same operations that uses the
host's `json`, a dataclass node record and the same store and history calls.

    tools/env bash -c 'PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_tarnwick.py'
"""
import dataclasses
import datetime
import json
import os
import statistics
import tempfile
import time
import uuid

from brivane_mcp.kelmora import marvish
from brivane_mcp.kelmora_coding import drosk, tarnwick

N = 2000
LANGS = ["python"] * 5 + ["javascript", "go", "rust", "markdown", "text"]


def contexts(n):
    out = []
    for i in range(n):
        lang = LANGS[i % len(LANGS)]
        chunks = [{"hash_id": f"{i:08x}{j:056x}", "content": f"def f{j}():\n    return {i} + {j}\n",
                   "type": "function", "name": f"f{j}", "start_line": 3 * j + 1, "end_line": 3 * j + 2,
                   "language": lang, "token_count": 9, "keywords": [f"f{j}", "return"]} for j in range(4)]
        now = datetime.datetime.now().isoformat()
        out.append({"file_path": f"/repo/pkg{i % 40}/mod_{i}.py", "file_name": f"mod_{i}.py",
                    "compact_skeleton": json.dumps({"index": {c["name"]: [c["start_line"]] for c in chunks}}),
                    "chunks": chunks, "language": lang, "agent_id": "bench", "session_id": "",
                    "last_accessed_at": now, "token_estimate": 36, "file_modified_at": now,
                    "content_hash": f"{i:064x}", "id": str(uuid.uuid4()), "created_at": now, "access_count": 1})
    return out


# ---------------------------------------------------------------- the Python transcription

@dataclasses.dataclass
class Node:
    name: str
    path: str
    type: str
    size: int = 0
    last_modified: str = dataclasses.field(default_factory=lambda: datetime.datetime.now().isoformat())
    content_type: str = "file"
    id: str | None = None
    language: str | None = None
    line_count: int = 0
    token_estimate: int = 0

    def to_dict(self):
        return {"name": self.name, "path": self.path.strip("/"), "type": self.type}


class PyView:
    def __init__(self, store):
        self.store = store
        self.dag = marvish.MemoryDAG(root_path=os.path.join(store.root_path, ".kelmora"))

    def _node(self, name, is_dir, path, size=0, date=None, content_type="file", id=None, language=None,
              line_count=0, token_estimate=0):
        return Node(name=name, path=path.strip("/"), type="directory" if is_dir else "file", size=size,
                    last_modified=date or datetime.datetime.now().isoformat(), content_type=content_type, id=id,
                    language=language, line_count=line_count, token_estimate=token_estimate).to_dict()

    def list_language(self, agent_id, language):
        out = []
        for c in self.store._load_agent_data(agent_id, "file_contexts"):
            if c.get("language", "other") != language:
                continue
            try:
                name = c.get("file_name", "unknown")
                short = c["id"][:8] if "id" in c else "unknown"
                out.append(self._node(name, False, f"files/{language}/{short}_{name}", size=c.get("size_bytes", 0),
                                      date=c.get("last_accessed_at") or c.get("created_at"),
                                      content_type=c.get("language", "other"), id=c.get("id"),
                                      language=c.get("language"), line_count=c.get("line_count", 0),
                                      token_estimate=c.get("token_estimate", 0)))
            except Exception:
                continue
        return out

    def commit_snapshot(self, agent_id, message="Coding context snapshot"):
        try:
            self.dag.set_agent(agent_id)
            self.dag.reset()
            for c in self.store._load_agent_data(agent_id, "file_contexts"):
                desc = json.dumps({"file_path": c.get("file_path", ""), "file_name": c.get("file_name", ""),
                                   "content_hash": c.get("content_hash", ""), "language": c.get("language", ""),
                                   "line_count": c.get("line_count", 0), "size_bytes": c.get("size_bytes", 0),
                                   "token_estimate": c.get("token_estimate", 0)}, default=str)
                self.dag.add(content=desc, memory_type="coding_context", importance=0.7,
                             tags=c.get("keywords", []),
                             metadata={"file_path": c.get("file_path", ""), "language": c.get("language", "")})
            return self.dag.commit(message=message, author=f"agent:{agent_id}")
        except Exception:
            return None

    def get_stats(self, agent_id):
        files = self.store._load_agent_data(agent_id, "file_contexts")
        sessions = self.store._load_agent_data(agent_id, "coding_sessions")
        by_language = {}
        for c in files:
            e = by_language.setdefault(c.get("language", "other"), {"count": 0, "total_bytes": 0, "total_tokens": 0})
            e["count"] += 1
            e["total_bytes"] += c.get("size_bytes", 0)
            e["total_tokens"] += c.get("token_estimate", 0)
        count = 0
        try:
            self.dag.set_agent(agent_id)
            count = len(self.dag.log(limit=100))
        except Exception:
            pass
        return {"agent_id": agent_id, "files": {"total": len(files), "by_language": by_language},
                "sessions": {"total": len(sessions)},
                "snapshots": {"total": count, "kelmora_available": True},
                "total_size_bytes": sum(c.get("size_bytes", 0) for c in files),
                "total_token_estimate": sum(c.get("token_estimate", 0) for c in files)}


# ---------------------------------------------------------------- timing

def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        store = drosk.CodingContextStore(root_path=os.path.join(tmp, "coding"))
        records = contexts(N)
        for agent in ("native", "python"):
            store._save_agent_data(agent, "file_contexts", records)
        tw = tarnwick.Tarnwick(store)
        py = PyView(store)

        # The same answers first.
        assert tw.list_dir("native", "files/python") == py.list_language("native", "python")
        assert json.dumps(tw.get_stats("native")) == json.dumps(py.get_stats("native"))

        print(f"{N} file contexts ({len(records) // 2} python), one agent each side")
        rows = []
        # Snapshots alternate sides so both histories grow alike.
        snap_n, snap_p = [], []
        for _ in range(3):
            t0 = time.perf_counter()
            assert tw.commit_snapshot("native") and tw.get_stats("native")["snapshots"]["total"] > 0
            snap_n.append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            assert py.commit_snapshot("python") and py.get_stats("python")["snapshots"]["total"] > 0
            snap_p.append(time.perf_counter() - t0)
        rows.append(("snapshot + count", min(snap_n), min(snap_p)))
        n_best, _ = best(lambda: tw.get_stats("native"), 10)
        p_best, _ = best(lambda: py.get_stats("python"), 10)
        rows.append(("count only (get_stats)", n_best, p_best))
        n_best, _ = best(lambda: tw.list_dir("native", "files/python"), 10)
        p_best, _ = best(lambda: py.list_language("python", "python"), 10)
        rows.append(("list files/python", n_best, p_best))

        print(f"  {'operation':<24} {'native ms':>10} {'python ms':>10} {'ratio':>7}")
        for name, n, p in rows:
            print(f"  {name:<24} {n * 1e3:>10.2f} {p * 1e3:>10.2f} {p / n:>6.2f}x")
        print("  (both sides read the agent's list through the same store call and write the same "
              "history objects; the snapshot is mostly the history's object writes)")


if __name__ == "__main__":
    main()
