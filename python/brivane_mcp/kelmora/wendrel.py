"""Host-side memory store used by the memory half.

A small file-backed store.  Under ``root_path`` every agent has the folder
``agents/<safe id>`` (each character that is not alphanumeric, "-" or "_"
becomes "_"), holding ``agent.json`` and one JSON file per entry, named by the
entry's id, in the folders ``memories``, ``documents``, ``checkpoints`` and
``logs``.  Entries carry their agent's id, and every read keeps only the
entries of the agent asked for, so two ids sharing a safe folder never see each
other's entries.  Files are written whole and durably (temporary file
``.NAME.tmp-PID.HEX``, fsync, rename, fsync of the folder); values JSON cannot
hold are stored as their text.  Opening a store removes the temporary files
that writers which no longer run left behind.

Files are opened without blocking and read only when they are regular files,
at most their size: a FIFO or device in a file's place is passed over like an
unreadable file (and left where it is).  A file that does not load (not UTF-8,
not JSON) is moved aside as ``NAME.corrupt-TIMESTAMP`` with a warning, and the
rest of the agent keeps working.

With ``enable_vectors`` each new memory is embedded into the memory vector
store on the same root, and the searches go through that store.
"""

from __future__ import annotations

import datetime
import errno
import json
import logging
import operator
import os
import re
import stat
import time
import uuid

KINDS = ("memories", "documents", "checkpoints", "logs")

# The folder words of the folder view name the checkpoint types they hold.
CHECKPOINT_FOLDERS = {"sessions": "session", "snapshots": "snapshot"}

# Every activity entry is filed in this log folder.
ACTIVITY = "activity"

_ENTRY_FILE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json")
_WORD = re.compile(r"\w+")
# Temporary file of a durable write: "." + target name + ".tmp-PID.HEX16".
_TEMP_FILE = re.compile(r"\.(.+)\.tmp-([0-9]{1,10})\.[0-9a-f]{16}")

_log = logging.getLogger(__name__)


def _now():
    return datetime.datetime.now().isoformat()


def _text_arg(value, name):
    if type(value) is not str:
        raise TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})")
    return value


def _count_arg(value, name):
    try:
        return max(operator.index(value), 0)
    except TypeError:
        raise TypeError(f"Argument '{name}' has incorrect type (expected int, got {type(value).__name__})") from None


def _safe_id(agent_id):
    _text_arg(agent_id, "agent_id")
    if not agent_id:
        raise ValueError("agent_id must not be empty")
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in agent_id)


def _fsync_dir(folder):
    fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_json(path, value):
    """Replace the file at `path` with `value` as JSON, durably."""
    data = json.dumps(value, indent=2, default=str).encode("utf-8")
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    prefix = os.path.join(folder, f".{os.path.basename(path)}.tmp-{os.getpid()}.")
    while True:
        tmp = prefix + os.urandom(8).hex()
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
            break
        except FileExistsError:
            continue
    try:
        with os.fdopen(fd, "wb") as fh:
            fh.write(data)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    _fsync_dir(folder)


class _Unreadable(Exception):
    """A store file that is there but cannot be read (not a regular file, no
    permission, a read error): passed over, never moved aside."""


def _read_bytes(path):
    """The bytes of the regular file at `path` (a link to one is followed), at
    most its size as opened; FileNotFoundError when it is absent.  Opened
    without blocking, so a FIFO or device raises _Unreadable at once."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path) from None
    except OSError as e:
        raise _Unreadable(e.strerror or str(e)) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise _Unreadable("a folder" if stat.S_ISDIR(st.st_mode) else "not a regular file")
        size = st.st_size
        parts = []
        while size > 0:
            try:
                chunk = os.read(fd, size)
            except InterruptedError:
                continue
            except OSError as e:
                raise _Unreadable(e.strerror or str(e)) from None
            if not chunk:
                break
            parts.append(chunk)
            size -= len(chunk)
        return b"".join(parts)
    finally:
        os.close(fd)


def _move_aside(path, why):
    """Move a damaged file aside as PATH.corrupt-TIMESTAMP (never over an
    earlier copy) and log it; the new name, or None when nothing was moved."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
    except OSError:
        return None
    base = f"{path}.corrupt-{time.strftime('%Y%m%dT%H%M%S')}"
    for n in range(100000):
        target = base if n == 0 else f"{base}-{n}"
        if os.path.lexists(target):
            continue
        try:
            os.link(path, target, follow_symlinks=False)
        except FileExistsError:
            continue
        except FileNotFoundError:
            return None  # moved by someone else meanwhile
        except OSError:
            # A file system without hard links: check, then rename.
            try:
                os.rename(path, target)
            except FileNotFoundError:
                return None
        else:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        _fsync_dir(os.path.dirname(path))
        _log.warning("Damaged store file %s (%s) moved aside to %s", path, why, target)
        return target
    return None


def _process_alive(pid):
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # one we may not signal
    return True


def _remove_stale_temp_files(folder, wanted):
    """Remove in `folder` the temporary files of durable writes of names for
    which `wanted(name)` holds whose writer process no longer runs."""
    try:
        with os.scandir(folder) as it:
            names = [e.name for e in it]
    except OSError:
        return
    for name in names:
        m = _TEMP_FILE.fullmatch(name)
        if not m or not wanted(m.group(1)):
            continue
        pid = int(m.group(2))
        if pid <= 0 or pid > 0x7FFFFFFF or _process_alive(pid):
            continue
        path = os.path.join(folder, name)
        try:
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.unlink(path)
        except OSError:
            pass


def _name_stem(filename):
    """The id text the folder view cuts from a file name: after its last "_",
    before the first "." of that."""
    if type(filename) is not str:
        return None
    return filename.rpartition("_")[2].partition(".")[0]


def _words(text):
    return _WORD.findall(text.lower())


class LocalWendrel:
    """File-backed memory store rooted at ``root_path``."""

    def __init__(self, root_path: str = "./.kelmora_data", enable_vectors: bool = False):
        self.root_path = os.path.abspath(root_path)
        self.enable_vectors = bool(enable_vectors)
        os.makedirs(os.path.join(self.root_path, "agents"), exist_ok=True)
        # Unreadable files already reported, so each is reported once.
        self._reported: set[str] = set()
        self._remove_leftovers()
        self._vectors = None
        if self.enable_vectors:
            from brivane_mcp.kelmora.yarbow import LocalYarbow

            self._vectors = LocalYarbow(self.root_path)

    # ------------------------------------------------------------ files

    def _remove_leftovers(self):
        """Remove the temporary files of this store's files (agent records
        and entries) that writers which no longer run left behind."""
        base = os.path.join(self.root_path, "agents")
        try:
            with os.scandir(base) as it:
                agents = [e.path for e in it if e.is_dir(follow_symlinks=False)]
        except OSError:
            return
        for folder in agents:
            _remove_stale_temp_files(folder, lambda n: n == "agent.json")
            for kind in KINDS:
                _remove_stale_temp_files(os.path.join(folder, kind), _ENTRY_FILE.fullmatch)

    def _load(self, path):
        """The JSON value of a store file; None when it is absent, cannot be
        read (reported once) or is damaged (moved aside)."""
        try:
            data = _read_bytes(path)
        except FileNotFoundError:
            return None
        except _Unreadable as e:
            if path not in self._reported:
                self._reported.add(path)
                _log.warning("Unreadable store file %s (%s) passed over", path, e)
            return None
        try:
            return json.loads(data.decode("utf-8"))
        except UnicodeDecodeError:
            why = "not UTF-8"
        except (ValueError, RecursionError):
            why = "not valid JSON"
        _move_aside(path, why)
        return None

    # ------------------------------------------------------------ layout

    def _agent_dir(self, agent_id):
        return os.path.join(self.root_path, "agents", _safe_id(agent_id))

    def _ensure_agent(self, agent_id):
        """Create the agent's folder and its record when missing; the folder."""
        folder = self._agent_dir(agent_id)
        marker = os.path.join(folder, "agent.json")
        if not os.path.exists(marker):
            _write_json(marker, {"agent_id": agent_id, "created_at": _now()})
        return folder

    def _files(self, agent_id, kind, id_prefix=""):
        """(path, id) of the agent's entry files of one kind, ids starting with `id_prefix`."""
        folder = os.path.join(self._agent_dir(agent_id), kind)
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return []
        return [(os.path.join(folder, n), n[:-5]) for n in names
                if _ENTRY_FILE.fullmatch(n) and n.startswith(id_prefix)]

    def _entries(self, agent_id, kind, id_prefix=""):
        """The agent's entries of one kind, newest first."""
        out = []
        for path, entry_id in self._files(agent_id, kind, id_prefix):
            rec = self._load(path)  # None when deleted meanwhile, unreadable or damaged
            if isinstance(rec, dict) and rec.get("agent_id") == agent_id and rec.get("id") == entry_id:
                out.append(rec)
        out.sort(key=lambda r: (str(r.get("created_at", "")), r["id"]), reverse=True)
        return out

    def _store(self, agent_id, kind, record):
        self._ensure_agent(agent_id)
        _write_json(os.path.join(self._agent_dir(agent_id), kind, record["id"] + ".json"), record)
        return record["id"]

    def _resolve(self, agent_id, kind, id_text):
        """The one entry an id text names: the whole id, else the only id that
        starts with it (for documents also the only file name whose stem it
        is).  None when the text is empty or names no entry or several."""
        _text_arg(id_text, "entry_id")
        if not id_text:
            return None
        stems = kind == "documents"
        entries = self._entries(agent_id, kind, "" if stems else id_text)
        for rec in entries:
            if rec["id"] == id_text:
                return rec
        found = [r for r in entries
                 if r["id"].startswith(id_text) or (stems and _name_stem(r.get("filename")) == id_text)]
        return found[0] if len(found) == 1 else None

    def _delete(self, agent_id, kind, id_text):
        rec = self._resolve(agent_id, kind, id_text)
        if rec is None:
            return False
        folder = os.path.join(self._agent_dir(agent_id), kind)
        try:
            os.remove(os.path.join(folder, rec["id"] + ".json"))
        except FileNotFoundError:
            return False
        _fsync_dir(folder)
        if kind == "memories" and self._vectors is not None:
            self._vectors.delete_vector(agent_id, rec["id"])
        return True

    @staticmethod
    def _page(entries, limit, offset=0):
        limit = _count_arg(limit, "limit")
        offset = _count_arg(offset, "offset")
        return entries[offset:offset + limit]

    # ------------------------------------------------------------ adding

    def _log_activity(self, agent_id, log_type, action, target_type, target_id, actor, source):
        """File an activity log entry; its id."""
        return self._store(agent_id, "logs", {
            "id": str(uuid.uuid4()),
            "agent_id": agent_id,
            "category": ACTIVITY,
            "log_type": log_type,
            "action": action,
            "details": {"target_type": target_type, "target_id": target_id, "actor": actor, "source": source},
            "created_at": _now(),
        })

    def add_memory(self, *, agent_id, content=None, lossless_restatement=None, memory_type=None, keywords=None,
                   persons=None, entities=None, topic=None, importance=None, metadata=None):
        """Store a memory; its id."""
        return self._add_memory(agent_id, content, lossless_restatement, memory_type, keywords, persons, entities,
                                topic, importance, metadata, None)

    def _add_memory(self, agent_id, content, lossless_restatement, memory_type, keywords, persons, entities, topic,
                    importance, metadata, created_at):
        self._ensure_agent(agent_id)
        record = {
            "id": str(uuid.uuid4()),
            "agent_id": agent_id,
            "content": "" if content is None else content,
            "lossless_restatement": "" if lossless_restatement is None else lossless_restatement,
            "memory_type": "semantic" if memory_type is None else memory_type,
            "keywords": [] if keywords is None else keywords,
            "persons": [] if persons is None else persons,
            "entities": [] if entities is None else entities,
            "topic": "" if topic is None else topic,
            "importance": 0.5 if importance is None else importance,
            "metadata": {} if metadata is None else metadata,
            "created_at": created_at or _now(),
        }
        if self._vectors is not None:
            # The vector is stored first: a failure then leaves no memory without one.
            text = record["lossless_restatement"] or record["content"]
            if text:
                self._vectors.add_vector(agent_id, record["id"], text)
        return self._store(agent_id, "memories", record)

    def add_document(self, *, agent_id, filename=None, content=None, folder=None, metadata=None):
        """Store a document; its id."""
        content = "" if content is None else content
        record = {"id": str(uuid.uuid4()), "agent_id": agent_id}
        if filename is not None:  # without one the folder view names it by its id
            record["filename"] = filename
        ext = filename.rpartition(".")[2].lower() if isinstance(filename, str) and "." in filename else ""
        record.update({
            "folder": "knowledge" if folder is None else folder,
            "content": content,
            "content_type": {"md": "markdown", "json": "json"}.get(ext, "markdown" if not ext else "text"),
            "size_bytes": len(str(content).encode("utf-8", "surrogatepass")),
            "metadata": {} if metadata is None else metadata,
            "created_at": _now(),
        })
        return self._store(agent_id, "documents", record)

    def create_checkpoint(self, *, agent_id, name=None, checkpoint_type=None, description=None, metadata=None):
        """Store a checkpoint; its id."""
        return self._store(agent_id, "checkpoints", {
            "id": str(uuid.uuid4()),
            "agent_id": agent_id,
            "name": "" if name is None else name,
            "checkpoint_type": "snapshot" if checkpoint_type is None else checkpoint_type,
            "description": "" if description is None else description,
            "metadata": {} if metadata is None else metadata,
            "created_at": _now(),
        })

    # ------------------------------------------------------------ listing

    def _memories(self, agent_id, memory_type):
        entries = self._entries(agent_id, "memories")
        if memory_type is None:
            return entries
        return [e for e in entries if e.get("memory_type") == memory_type]

    def _documents(self, agent_id, folder):
        entries = self._entries(agent_id, "documents")
        if folder is None:
            return entries
        return [e for e in entries if e.get("folder") == folder]

    def _checkpoints(self, agent_id, checkpoint_type):
        entries = self._entries(agent_id, "checkpoints")
        if checkpoint_type is None:
            return entries
        wanted = CHECKPOINT_FOLDERS.get(checkpoint_type, checkpoint_type)
        return [e for e in entries if e.get("checkpoint_type") == wanted]

    def _logs(self, agent_id, category):
        entries = self._entries(agent_id, "logs")
        if category is None:
            return entries
        return [e for e in entries if e.get("category") == category]

    def list_memories(self, agent_id, memory_type=None, limit=50, offset=0):
        """The agent's memories (of one type when given), newest first."""
        return self._page(self._memories(agent_id, memory_type), limit, offset)

    def list_documents(self, agent_id, folder=None, limit=50):
        """The agent's documents (of one folder when given), newest first."""
        return self._page(self._documents(agent_id, folder), limit)

    def list_checkpoints(self, agent_id, checkpoint_type=None, limit=50):
        """The agent's checkpoints (of one type or folder word when given), newest first."""
        return self._page(self._checkpoints(agent_id, checkpoint_type), limit)

    def list_logs(self, agent_id, category=None, limit=50):
        """The agent's log entries (of one log folder when given), newest first."""
        return self._page(self._logs(agent_id, category), limit)

    def list_agents(self):
        """The ids of the agents the store knows."""
        base = os.path.join(self.root_path, "agents")
        try:
            folders = sorted(os.listdir(base))
        except FileNotFoundError:
            return []
        out = []
        for name in folders:
            rec = self._load(os.path.join(base, name, "agent.json"))
            if isinstance(rec, dict) and isinstance(rec.get("agent_id"), str):
                out.append(rec["agent_id"])
        return out

    def count_memories(self, agent_id, memory_type=None):
        """How many memories (of one type) the agent has."""
        return len(self._memories(agent_id, memory_type))

    def count_documents(self, agent_id, folder=None):
        """How many documents (of one folder) the agent has."""
        return len(self._documents(agent_id, folder))

    def count_checkpoints(self, agent_id, checkpoint_type=None):
        """How many checkpoints (of one type or folder word) the agent has."""
        return len(self._checkpoints(agent_id, checkpoint_type))

    def count_logs(self, agent_id, category=None):
        """How many log entries (of one log folder) the agent has."""
        return len(self._logs(agent_id, category))

    # ------------------------------------------------------------ by id

    def get_memory_by_id(self, agent_id, entry_id):
        """The memory an id (or the unique start of one) names, or None."""
        return self._resolve(agent_id, "memories", entry_id)

    def get_document_by_id(self, agent_id, entry_id):
        """The document an id, the unique start of one or a file name's stem names, or None."""
        return self._resolve(agent_id, "documents", entry_id)

    def get_checkpoint_by_id(self, agent_id, entry_id):
        """The checkpoint an id (or the unique start of one) names, or None."""
        return self._resolve(agent_id, "checkpoints", entry_id)

    def get_log_by_id(self, agent_id, entry_id):
        """The log entry an id (or the unique start of one) names, or None."""
        return self._resolve(agent_id, "logs", entry_id)

    def delete_memory(self, agent_id, entry_id):
        """Delete the memory an id names (and its vector); whether one was deleted."""
        return self._delete(agent_id, "memories", entry_id)

    def delete_document(self, agent_id, entry_id):
        """Delete the document an id or stem names; whether one was deleted."""
        return self._delete(agent_id, "documents", entry_id)

    def delete_checkpoint(self, agent_id, entry_id):
        """Delete the checkpoint an id names; whether one was deleted."""
        return self._delete(agent_id, "checkpoints", entry_id)

    def delete_log(self, agent_id, entry_id):
        """Delete the log entry an id names; whether one was deleted."""
        return self._delete(agent_id, "logs", entry_id)

    # ------------------------------------------------------------ search

    def _keyword_hits(self, query, memories, top_k):
        """Copies of the memories holding query words, with "score" (the share
        of the query's words found), best first."""
        wanted = list(dict.fromkeys(_words(_text_arg(query, "query"))))
        top_k = _count_arg(top_k, "top_k")
        if not wanted:
            return []
        scored = []
        for m in memories:
            parts = [m.get("content"), m.get("lossless_restatement"), m.get("topic")]
            for key in ("keywords", "persons"):
                value = m.get(key)
                parts.extend(value if isinstance(value, list) else [value])
            found = set(_words(" ".join(str(p) for p in parts if p is not None)))
            n = sum(1 for w in wanted if w in found)
            if n:
                scored.append((round(n / len(wanted), 3), m))
        scored.sort(key=lambda s: s[0], reverse=True)
        return [dict(m, score=score) for score, m in scored[:top_k]]

    def search_memory(self, agent_id, query, top_k=5):
        """The agent's memories best matching the query's words, with "score"."""
        memories = self._entries(agent_id, "memories")
        if self._vectors is None:
            return self._keyword_hits(query, memories, top_k)
        hits = self._vectors.keyword_search(query, memories, top_k)
        for h in hits:
            h["score"] = h.get("keyword_score", 0.0)
        return hits

    def hybrid_search_memory(self, agent_id, query, top_k=5):
        """Semantic plus keyword search of the agent's memories; keyword
        scores only (hybrid 0) without vectors."""
        memories = self._entries(agent_id, "memories")
        if self._vectors is None:
            hits = self._keyword_hits(query, memories, top_k)
            for h in hits:
                h.update(hybrid_score=0.0, semantic_score=0.0, keyword_score=h["score"])
            return hits
        hits = self._vectors.hybrid_search(agent_id, query, memories, top_k=top_k)
        for h in hits:
            h["score"] = h.get("hybrid_score", 0.0)
        return hits

    def get_vector_stats(self, agent_id):
        """The vector store's figures for the agent."""
        if self._vectors is None:
            return {"agent_id": agent_id, "enabled": False}
        return self._vectors.get_stats(agent_id)

    # ------------------------------------------------------------ statistics, export, import

    def get_agent_stats(self, agent_id):
        """Memory counts (total, semantic, episodic) and the number of checkpoints."""
        memories = self._entries(agent_id, "memories")
        by_type = [m.get("memory_type") for m in memories]
        return {
            "memories": {
                "total": len(memories),
                "semantic": by_type.count("semantic"),
                "episodic": by_type.count("episodic"),
            },
            "checkpoints": len(self._entries(agent_id, "checkpoints")),
        }

    def export_memories(self, agent_id):
        """Every memory of the agent, newest first."""
        memories = self._entries(agent_id, "memories")
        return {"agent_id": agent_id, "exported_at": _now(), "count": len(memories), "memories": memories}

    def import_memories(self, agent_id, data, merge_mode="append"):
        """Add the memories of an export (each under a new id); "replace"
        removes the agent's earlier memories once the new ones are stored."""
        if merge_mode not in ("append", "replace"):
            raise ValueError(f"merge_mode must be 'append' or 'replace', not {merge_mode!r}")
        if not isinstance(data, dict) or not isinstance(data.get("memories"), list):
            raise ValueError("data must be a map holding a list under 'memories'")
        earlier = [m["id"] for m in self._entries(agent_id, "memories")] if merge_mode == "replace" else []
        imported = skipped = 0
        for m in reversed(data["memories"]):  # oldest first, as they were added
            if not isinstance(m, dict):
                skipped += 1
                continue
            created = m.get("created_at")
            self._add_memory(agent_id, m.get("content"), m.get("lossless_restatement"), m.get("memory_type"),
                             m.get("keywords"), m.get("persons"), m.get("entities"), m.get("topic"),
                             m.get("importance"), m.get("metadata"), created if isinstance(created, str) else None)
            imported += 1
        removed = sum(1 for entry_id in earlier if self._delete(agent_id, "memories", entry_id))
        return {"merge_mode": merge_mode, "imported": imported, "skipped": skipped, "removed": removed}
