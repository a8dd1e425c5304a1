"""Memory folder view speed, in one run.

Folders of 100 entries (memories, documents, logs; checkpoints are listed 50 at
a time), listed with `list_dir` and every listed file read back with
`read_file`, through `LocalLomber` and through a Python transcription of the
same converters and file reads (a dataclass node record, the host's `json`),
both over the same store:
1. an in-memory store answering prepared entries, so the figures are the
   view's own work;
2. the file-backed stand-in store on a temporary root, the whole path.

    tools/env bash -c 'PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_lomber.py'
"""
import dataclasses
import datetime
import json
import tempfile
import uuid

from bench_util import alternating

from brivane_mcp.kelmora import lomber
from brivane_mcp.kelmora.wendrel import LocalWendrel

N = 100
AGENT = "bench"


def now():
    return datetime.datetime.now().isoformat()


def entries():
    base = datetime.datetime(2024, 3, 5, 14, 7, 9)
    stamp = lambda i: (base + datetime.timedelta(seconds=i, microseconds=i)).isoformat()
    memories = [{"id": str(uuid.uuid4()), "agent_id": AGENT, "content": f"User prefers option {i} " * 8,
                 "lossless_restatement": f"The user prefers option {i}.", "memory_type": "episodic",
                 "keywords": ["prefers", f"option{i}"], "persons": ["Ana"], "entities": [], "topic": "preferences",
                 "importance": 0.5, "metadata": {"source": "chat", "turn": i}, "created_at": stamp(i)}
                for i in range(N)]
    documents = [{"id": str(uuid.uuid4()), "agent_id": AGENT, "filename": f"note_{i}.md", "folder": "knowledge",
                  "content": f"# Note {i}\n" + "text " * 50, "content_type": "markdown", "size_bytes": 260,
                  "metadata": {}, "created_at": stamp(i)} for i in range(N)]
    checkpoints = [{"id": str(uuid.uuid4()), "agent_id": AGENT, "name": f"Session_{i}", "checkpoint_type": "session",
                    "description": "summary " * 5, "metadata": {"key_points": ["a", "b"], "session_id": str(i)},
                    "created_at": stamp(i)} for i in range(N)]
    logs = [{"id": str(uuid.uuid4()), "agent_id": AGENT, "category": "activity", "log_type": "access",
             "action": "session_start", "details": {"target_type": "session", "target_id": str(i), "actor": "system",
                                                    "source": "system"}, "created_at": stamp(i)} for i in range(N)]
    return memories, documents, checkpoints, logs


class ListStore:
    """Prepared entries answered from memory (lookups by the 8-character start of an id)."""

    def __init__(self, memories, documents, checkpoints, logs):
        self.kinds = {"memories": memories, "documents": documents, "checkpoints": checkpoints, "logs": logs}
        self.by_id8 = {k: {e["id"][:8]: e for e in v} for k, v in self.kinds.items()}
        self.by_stem = {e["filename"].partition(".")[0].rpartition("_")[2]: e for e in documents}

    def list_memories(self, agent_id, memory_type=None, limit=50, offset=0):
        return self.kinds["memories"][offset:offset + limit]

    def list_documents(self, agent_id, folder=None, limit=50):
        return self.kinds["documents"][:limit]

    def list_checkpoints(self, agent_id, checkpoint_type=None, limit=50):
        return self.kinds["checkpoints"][:limit]

    def list_logs(self, agent_id, category=None, limit=50):
        return self.kinds["logs"][:limit]

    def get_memory_by_id(self, agent_id, id_text):
        return self.by_id8["memories"].get(id_text)

    def get_document_by_id(self, agent_id, id_text):
        return self.by_stem.get(id_text) or self.by_id8["documents"].get(id_text)

    def get_checkpoint_by_id(self, agent_id, id_text):
        return self.by_id8["checkpoints"].get(id_text)

    def get_log_by_id(self, agent_id, id_text):
        return self.by_id8["logs"].get(id_text)


# ---------------------------------------------------------------- the Python transcription

@dataclasses.dataclass
class FileNode:
    name: str
    path: str
    type: str
    size: int = 0
    last_modified: str = dataclasses.field(default_factory=now)
    content_type: str = "file"
    id: str | None = None

    def to_dict(self):
        return {"name": self.name, "path": self.path.strip("/"), "type": self.type, "size": self.size,
                "last_modified": self.last_modified, "content_type": self.content_type, "id": self.id}


class PyLomber:
    def __init__(self, store):
        self.store = store

    def _create_node(self, name, is_dir, path, size=0, date=None, content_type="file", id=None):
        if not isinstance(size, (int, float)):
            raise TypeError("size")
        return FileNode(name=name, path=path.strip("/"), type="directory" if is_dir else "file", size=int(size),
                        last_modified=date if isinstance(date, str) and date else now(),
                        content_type=content_type, id=id).to_dict()

    @staticmethod
    def _stamp(e):
        return str(e.get("created_at", ""))[:19].replace(":", "-") or "unknown"

    def _convert(self, entries, base_path, name_size_type):
        nodes = []
        for e in entries:
            try:
                id_text = str(e.get("id", "unknown"))
                name, size, content_type = name_size_type(e, id_text[:8])
                nodes.append(self._create_node(name=name, is_dir=False, path=f"{base_path}/{name}", size=size,
                                               date=e.get("created_at"), content_type=content_type, id=id_text))
            except Exception:
                continue
        return nodes

    def _memories_to_nodes(self, memories, base_path):
        return self._convert(memories, base_path, lambda e, id8: (
            f"{self._stamp(e)}_{id8}.json", len(str(e.get("content", "") or e.get("lossless_restatement", ""))),
            "json"))

    def _documents_to_nodes(self, documents, base_path):
        return self._convert(documents, base_path, lambda e, id8: (
            e["filename"] if "filename" in e else f"Doc_{id8}.md", e.get("size_bytes", 0),
            e.get("content_type", "markdown")))

    def _checkpoints_to_nodes(self, checkpoints, base_path):
        return self._convert(checkpoints, base_path, lambda e, id8: (
            f"Checkpoint_{self._stamp(e)}_{id8}.json", len(str(e.get("metadata", {}))), "json"))

    def _logs_to_nodes(self, logs, base_path):
        return self._convert(logs, base_path, lambda e, id8: (
            f"Log_{self._stamp(e)}_{id8}.txt", len(str(e.get("details", {}))), "text"))

    def list_dir(self, agent_id, path=""):
        parts = path.strip("/").split("/")
        category, sub = parts[0].lower(), parts[1]
        if category == "context":
            return self._memories_to_nodes(self.store.list_memories(agent_id, sub, limit=100), f"context/{sub}")
        if category == "documents":
            return self._documents_to_nodes(self.store.list_documents(agent_id, sub, limit=100), f"documents/{sub}")
        if category == "checkpoints":
            return self._checkpoints_to_nodes(self.store.list_checkpoints(agent_id, sub, limit=50),
                                              f"checkpoints/{sub}")
        return self._logs_to_nodes(self.store.list_logs(agent_id, sub, limit=100), f"logs/{sub}")

    def read_file(self, agent_id, virtual_path):
        parts = virtual_path.strip("/").split("/")
        if len(parts) < 3:
            return None
        category = parts[0].lower()
        id_text = parts[2].rpartition("_")[2].partition(".")[0]
        if category == "context":
            m = self.store.get_memory_by_id(agent_id, id_text)
            return m and {"content": json.dumps(m, indent=2, sort_keys=True, default=str),
                          "metadata": m.get("metadata", {}), "type": "json"}
        if category == "documents":
            d = self.store.get_document_by_id(agent_id, id_text)
            return d and {"content": d.get("content", ""), "metadata": d.get("metadata", {}),
                          "type": d.get("content_type", "markdown")}
        if category == "checkpoints":
            c = self.store.get_checkpoint_by_id(agent_id, id_text)
            return c and {"content": json.dumps(c, indent=2, default=str), "metadata": c.get("metadata", {}),
                          "type": "json"}
        entry = self.store.get_log_by_id(agent_id, id_text)
        return entry and {"content": f"{entry.get('created_at', '')} - {entry.get('action', '')}\n\nDetails:\n"
                                     f"{json.dumps(entry.get('details', {}), indent=2)}",
                          "metadata": {}, "type": "text"}


# ---------------------------------------------------------------- timing

FOLDERS = ["context/episodic", "documents/knowledge", "checkpoints/sessions", "logs/activity"]


def list_all(view):
    return [view.list_dir(AGENT, f) for f in FOLDERS]


def read_all(view, listings):
    return [view.read_file(AGENT, n["path"]) for nodes in listings for n in nodes]


def compare(title, store, repeat):
    native, py = lomber.LocalLomber(store), PyLomber(store)
    listings = list_all(native)
    assert listings == list_all(py), "the two views list differently"
    assert read_all(native, listings) == read_all(py, listings), "the two views read differently"
    count = sum(len(n) for n in listings)
    print(f"{title}: {count} nodes in {len(FOLDERS)} folders")
    rows = []
    n_best, p_best = alternating(lambda: list_all(native), lambda: list_all(py), repeat)
    rows.append((f"list {len(FOLDERS)} folders", n_best, p_best))
    n_best, p_best = alternating(lambda: read_all(native, listings), lambda: read_all(py, listings), repeat)
    rows.append((f"read {count} files", n_best, p_best))
    print(f"  {'operation':<22} {'native ms':>10} {'python ms':>10} {'ratio':>7}")
    for name, n, p in rows:
        print(f"  {name:<22} {n * 1e3:>10.2f} {p * 1e3:>10.2f} {p / n:>6.2f}x")


def main():
    memories, documents, checkpoints, logs = entries()
    compare("in-memory store (the view's own work)", ListStore(memories, documents, checkpoints, logs), 50)

    with tempfile.TemporaryDirectory() as tmp:
        store = LocalWendrel(tmp)
        for m in memories:
            store.add_memory(agent_id=AGENT, content=m["content"], lossless_restatement=m["lossless_restatement"],
                             memory_type="episodic", keywords=m["keywords"], persons=m["persons"], topic=m["topic"],
                             metadata=m["metadata"])
        for d in documents:
            store.add_document(agent_id=AGENT, filename=d["filename"], content=d["content"], folder="knowledge")
        for c in checkpoints:
            store.create_checkpoint(agent_id=AGENT, name=c["name"], checkpoint_type="session",
                                    description=c["description"], metadata=c["metadata"])
        for i in range(N):
            store._log_activity(AGENT, "access", "session_start", "session", str(i), "system", "system")
        compare("file-backed stand-in store (the whole path)", store, 5)
        print("  (each read of the stand-in scans the agent's folder for the id: the store dominates)")


if __name__ == "__main__":
    main()
