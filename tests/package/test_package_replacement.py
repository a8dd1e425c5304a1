"""What a caller replaces on an instance, on a class or in a subclass is what
the package's own calls reach, with the same arguments, as often as the
operation makes them, and its result is the one used; with nothing replaced
the direct path runs (counted by the test-only module)."""
import json
from unittest import mock

import pytest
from fast_paths import FAST

from brivane_mcp.kelmora import brembel, embedding, halvick, lomber, marvish, yarbow
from brivane_mcp.kelmora_coding import drosk, fennock, nimbrel, ottrin, pelvane, quembly, scarvel, tarnwick

_probe = pytest.importorskip("_probe")

AGENT = "agent-1"


def fast_count(owner, name):
    counts = _probe.own_fast_counts()
    return sum(v for k, v in counts.items() if k.endswith(f".{owner.__name__}.{name}") or k == f"{owner.__name__}.{name}")


def chunk(name, body):
    return {"name": name, "type": "function", "content": f"def {name}():\n    {body}\n", "start_line": 1, "end_line": 2}


class Env:
    def __init__(self, root, url):
        self.root = root
        self.url = url
        self.client = self.new_client()
        self.store = drosk.CodingContextStore(str(root / "coding"))
        self.vectors = nimbrel.Nimbrel(str(root / "coding"), self.client)
        self.mem = yarbow.LocalYarbow(str(root / "mem"), embedding_client=self.client)
        self.chunks = [chunk("load_user", "return 1"), chunk("save_user", "return 2")]

    def new_client(self, cls=embedding.RemoteEmbeddingClient):
        self.client = cls(api_url=self.url, dimension=8, cache_embeddings=False)
        return self.client

    def builder(self, cls=ottrin.Ottrin):
        return cls(self.store, self.vectors, self.client)

    def ingest(self, b):
        return b.process_file_chunks(AGENT, "/src/a.py", [dict(c) for c in self.chunks], "python")

    def hashes(self):
        return [c["hash_id"] for c in self.store._load_agent_data(AGENT, "file_contexts")[0]["chunks"]]

    def memories(self):
        mems = [{"id": "m1", "content": "alpha beta"}, {"id": "m2", "content": "gamma delta"}]
        for m in mems:
            self.mem.add_vector(AGENT, m["id"], m["content"])
        return mems


# Each case: the class that owns the operation, its name, whether it is
# static, the replacement's result, how to build the object and run the
# operation that calls it, how many calls that run makes, and a check that
# the replacement's result was used.  `modes` lists where the replacement is
# made (a static operation called through the class name is reached only from
# the class).
CASES = [
    dict(id="ottrin-enrich", owner=ottrin.Ottrin, name="_enrich_keywords", static=True,
         fake=lambda c: {**c, "keywords": ["MARK"]},
         obj=lambda env, cls: env.builder(cls), run=lambda env, b: env.ingest(b), calls=2,
         used=lambda env, r: all(env.store.get_cached_chunk(h)["keywords"] == ["MARK"] for h in env.hashes())),
    dict(id="ottrin-text", owner=ottrin.Ottrin, name="_prepare_embedding_text", static=False,
         fake=lambda c: "MARK",
         obj=lambda env, cls: env.builder(cls), run=lambda env, b: env.ingest(b), calls=2,
         used=lambda env, r: all(env.vectors.get_vector(AGENT, h) == list(env.client.embed("MARK"))
                                 for h in env.hashes())),
    dict(id="ottrin-hints", owner=ottrin.Ottrin, name="_generate_qa_hints", static=True,
         fake=lambda c: ["Q1?", "Q2?"],
         obj=lambda env, cls: env.builder(cls), run=lambda env, b: b._prepare_embedding_text(env.chunks[0]), calls=1,
         used=lambda env, r: "Related questions: Q1? | Q2?" in r),
    dict(id="nimbrel-add-raw", owner=nimbrel.Nimbrel, name="add_vector_raw", static=False,
         fake=lambda agent, h, v: None,
         obj=lambda env, cls: env.__dict__.__setitem__("vectors", cls(str(env.root / "coding"), env.client)) or env.vectors,
         run=lambda env, v: env.ingest(env.builder()), calls=2,
         used=lambda env, r: all(env.vectors.get_vector(AGENT, h) is None for h in env.hashes())),
    dict(id="drosk-cache-chunk", owner=drosk.CodingContextStore, name="cache_chunk", static=False,
         fake=lambda c: None,
         obj=lambda env, cls: env.__dict__.__setitem__("store", cls(str(env.root / "coding"))) or env.store,
         run=lambda env, s: env.ingest(env.builder()), calls=2,
         used=lambda env, r: all(env.store.get_cached_chunk(h) is None for h in env.hashes())),
    dict(id="yarbow-keyword", owner=yarbow.LocalYarbow, name="keyword_search", static=False,
         fake=lambda query, memories, top_k: [{"id": "m2", "content": "gamma delta", "keyword_score": 5.0}],
         obj=lambda env, cls: env.__dict__.__setitem__("mem", cls(str(env.root / "mem"), embedding_client=env.client))
         or env.mem,
         run=lambda env, m: m.hybrid_search(AGENT, "zzz", env.memories(), top_k=2), calls=1,
         used=lambda env, r: r[0]["id"] == "m2" and r[0]["keyword_score"] == 1.0),
    dict(id="client-cosine", owner=embedding.RemoteEmbeddingClient, name="cosine_similarity", static=False,
         fake=lambda a, b: 0.25,
         obj=lambda env, cls: env.__dict__.__setitem__("mem", yarbow.LocalYarbow(
             str(env.root / "mem"), embedding_client=env.new_client(cls))) or env.client,
         run=lambda env, c: env.mem.semantic_search(AGENT, "alpha", env.memories(), top_k=5, threshold=0.1),
         calls=2, used=lambda env, r: [h["semantic_score"] for h in r] == [0.25, 0.25]),
    dict(id="client-embed", owner=embedding.RemoteEmbeddingClient, name="embed", static=False,
         fake=lambda text: embedding.create_vector([0.5] * 8), obj=lambda env, cls: env.new_client(cls),
         run=lambda env, c: c.embed_batch(["one", "two"]), calls=2,
         used=lambda env, r: len(r) == 2 and all(float(row[0]) == 0.5 for row in r)),
    dict(id="quembly-decompose-bag", owner=quembly.Quembly, name="_decompose_compound", static=True,
         fake=lambda token: {"MARK"}, modes=("class",),
         obj=lambda env, cls: cls,
         run=lambda env, q: quembly.Quembly._get_chunk_text_bag({"name": "getUser", "content": "x"}), calls=1,
         used=lambda env, r: "MARK" in r and "user" not in r),
]


CASES += [
    dict(id="fennock-truncate", owner=fennock.ContextTreeBuilder, name="_truncate_content", static=False,
         fake=lambda content: "SHORT", obj=lambda env, cls: cls(),
         run=lambda env, b: b.build([{"content": "x = 1", "name": "a"}, {"content": "y = 2", "name": "b"}], "f.py"),
         calls=2, used=lambda env, r: [c["content"] for c in r["tree"]["children"]][:2] == ["SHORT", "SHORT"]),
    dict(id="fennock-insert-recursive", owner=fennock.BSTIndex, name="_insert_recursive", static=False,
         fake=lambda node, key, node_id: None,
         obj=lambda env, cls: (lambda i: (i.insert("m", "1"), i)[1])(cls()),
         run=lambda env, i: (i.insert("a", "2"), i.insert("z", "3")), calls=2,
         used=lambda env, r: True),
    dict(id="tarnwick-node", owner=tarnwick.Tarnwick, name="_node", static=False,
         fake=lambda name, is_dir, path, **kw: {"name": name.upper()}, obj=lambda env, cls: cls(env.store),
         run=lambda env, t: t.list_dir(AGENT, ""), calls=4,
         used=lambda env, r: [n["name"] for n in r] == ["FILES", "SESSIONS", "SNAPSHOTS", "STATS"]),
    dict(id="tarnwick-list-stats", owner=tarnwick.Tarnwick, name="_list_stats", static=False,
         fake=lambda agent_id, parts: ["MARK"], obj=lambda env, cls: cls(env.store),
         run=lambda env, t: t.list_dir(AGENT, "stats"), calls=1, used=lambda env, r: r == ["MARK"]),
]



class MemoryStore:
    """A memory store stand-in with one entry in every listing."""

    def __getattr__(self, name):
        if name.startswith("list_"):
            return lambda *a, **k: [{"id": "e1", "content": "x", "timestamp": "2024-01-01T00:00:00"}]
        raise AttributeError(name)


CASES += [
    dict(id=f"lomber-{conv}", owner=lomber.LocalLomber, name=f"_{conv}_to_nodes", static=False,
         fake=lambda entries, base: ["MARK"], obj=lambda env, cls: cls(MemoryStore()),
         run=(lambda folder: lambda env, v: v.list_dir(AGENT, folder))(folder), calls=1,
         used=lambda env, r: r == ["MARK"])
    for conv, folder in [("memories", "context/episodic"), ("documents", "documents/knowledge"),
                         ("checkpoints", "checkpoints/sessions"), ("logs", "logs/activity")]
] + [
    dict(id="lomber-create-node", owner=lomber.LocalLomber, name="_create_node", static=False,
         fake=lambda name, is_dir, path, **kw: {"name": name.upper()}, obj=lambda env, cls: cls(MemoryStore()),
         run=lambda env, v: v.list_dir(AGENT, "context/episodic") + v.list_dir(AGENT, "logs"), calls=3,
         used=lambda env, r: r[0]["name"].isupper() and [n["name"] for n in r[1:]] == ["ACTIVITY", "ERRORS"]),
]



# The coding store's agent lists under its operations.
def _store(env, cls):
    env.store = cls(str(env.root / "coding"))
    return env.store


RECORD = {"id": "ctx-1", "file_path": "/src/a.py", "file_name": "a.py", "chunks": [], "language": "python"}
CASES += [
    dict(id="drosk-save-store", owner=drosk.CodingContextStore, name="_save_agent_data", static=False,
         fake=lambda agent, data_type, data: None, obj=_store,
         run=lambda env, s: s.store_file_chunks(AGENT, "/src/a.py", [], "python"), calls=1,
         used=lambda env, r: drosk.CodingContextStore._load_agent_data(env.store, AGENT, "file_contexts") == []),
    dict(id="drosk-load-retrieve", owner=drosk.CodingContextStore, name="_load_agent_data", static=False,
         fake=lambda agent, data_type: [dict(RECORD)], obj=_store,
         run=lambda env, s: s.retrieve_file_context(AGENT, "/src/a.py"), calls=1,
         used=lambda env, r: r["status"] == "cache_hit"),
    dict(id="drosk-load-list", owner=drosk.CodingContextStore, name="_load_agent_data", static=False,
         fake=lambda agent, data_type: [dict(RECORD)], obj=_store,
         run=lambda env, s: s.list_code_mems(AGENT), calls=1, used=lambda env, r: r["total"] == 1),
    dict(id="drosk-load-delete", owner=drosk.CodingContextStore, name="_load_agent_data", static=False,
         fake=lambda agent, data_type: [dict(RECORD)], obj=_store,
         run=lambda env, s: s.delete_code_mem(AGENT, "/src/a.py"), calls=1, used=lambda env, r: r is True),
    dict(id="drosk-load-chunks", owner=drosk.CodingContextStore, name="_load_chunks", static=False,
         fake=lambda: {"h1": {"hash_id": "h1", "name": "MARK"}}, obj=_store,
         run=lambda env, s: s.get_cached_chunk("h1"), calls=1, used=lambda env, r: r["name"] == "MARK"),
    dict(id="drosk-save-chunks", owner=drosk.CodingContextStore, name="_save_chunks", static=False,
         fake=lambda chunks: None, obj=_store,
         run=lambda env, s: s.cache_chunk({"hash_id": "h1", "name": "x"}), calls=1,
         used=lambda env, r: drosk.CodingContextStore._load_chunks(env.store) == {}),
    dict(id="drosk-update-index", owner=drosk.CodingContextStore, name="_update_global_index", static=False,
         fake=lambda path, symbols: None, obj=_store,
         run=lambda env, s: s.store_file_chunks(AGENT, "/src/a.py", [{"name": "f", "content": "x"}], "python"),
         calls=1, used=lambda env, r: env.store._global_index == {}),
    dict(id="drosk-save-index", owner=drosk.CodingContextStore, name="_save_global_index", static=False,
         fake=lambda: None, obj=_store,
         run=lambda env, s: s.store_file_chunks(AGENT, "/src/a.py", [{"name": "f", "content": "x"}], "python"),
         calls=1, used=lambda env, r: drosk.CodingContextStore._load_global_index(env.store) == {}),
    dict(id="drosk-remove-index", owner=drosk.CodingContextStore, name="_remove_from_global_index", static=False,
         fake=lambda path, save=True: None, obj=_store,
         run=lambda env, s: (s.store_file_chunks(AGENT, "/src/a.py", [{"name": "f", "content": "x"}], "python"),
                             s.delete_code_mem(AGENT, "/src/a.py")), calls=2,
         used=lambda env, r: "f" in env.store._global_index),
    dict(id="drosk-save-session", owner=drosk.CodingContextStore, name="_save_agent_data", static=False,
         fake=lambda agent, data_type, data: None, obj=_store,
         run=lambda env, s: s.record_session_activity(AGENT, "s1", "start", "/src/a.py"), calls=1,
         used=lambda env, r: drosk.CodingContextStore._load_agent_data(env.store, AGENT, "coding_sessions") == []),
]


# The object store's records and references.
def _objects(env, cls):
    return cls(str(env.root / "objects"))


def _blob():
    return marvish.MemoryBlob(content="remember this", memory_type="episodic")


CASES += [
    dict(id="marvish-write", owner=marvish.Marvish, name="write_object", static=False,
         fake=lambda data, sha: "MARK", obj=_objects, run=lambda env, m: m.store_blob(_blob()), calls=1,
         used=lambda env, r: r == "MARK"),
    dict(id="marvish-exists", owner=marvish.Marvish, name="object_exists", static=False,
         fake=lambda sha: True, obj=_objects, run=lambda env, m: (m.store_blob(_blob()), m)[1], calls=1,
         used=lambda env, m: not marvish.Marvish.object_exists(m, _blob().sha)),
    dict(id="marvish-read", owner=marvish.Marvish, name="read_object", static=False,
         fake=lambda sha: _blob().to_dict(), obj=_objects, run=lambda env, m: m.get_blob("0" * 64), calls=1,
         used=lambda env, r: r.content == "remember this"),
    dict(id="marvish-resolve", owner=marvish.Marvish, name="_resolve_ref", static=False,
         fake=lambda path: "MARK" if path == "refs/heads/main" else None, obj=_objects,
         run=lambda env, m: m.get_branch("main"), calls=1, used=lambda env, r: r == "MARK"),
    dict(id="marvish-update", owner=marvish.Marvish, name="update_ref", static=False,
         fake=lambda path, sha: None, obj=_objects, run=lambda env, m: (m.set_branch("main", "a" * 64), m)[1],
         calls=1, used=lambda env, m: marvish.Marvish.get_branch(m, "main") is None),
]


# The history calls its object store's operations (the store is the history's
# own, so a replacement is made on it or on its class).
def _history_store(env, cls):
    env.dag = marvish.MemoryDAG(str(env.root / "history"))
    return env.dag.store


CASES += [
    dict(id="dag-store-blob", owner=marvish.Marvish, name="store_blob", static=False, modes=("instance", "class"),
         fake=lambda blob: "MARK", obj=_history_store, run=lambda env, m: env.dag.add("remember this"), calls=1,
         used=lambda env, r: r == "MARK"),
    dict(id="dag-agent-head", owner=marvish.Marvish, name="get_agent_head", static=False,
         modes=("instance", "class"), fake=lambda agent: "MARK", obj=_history_store,
         run=lambda env, m: env.dag.status(), calls=1, used=lambda env, r: r["head"] == "MARK"),
    dict(id="dag-set-agent-head", owner=marvish.Marvish, name="set_agent_head", static=False,
         modes=("instance", "class"), fake=lambda agent, sha: None, obj=_history_store,
         run=lambda env, m: (env.dag.add("remember this"), env.dag.commit("one"))[1], calls=1,
         used=lambda env, r: marvish.Marvish.get_agent_head(env.dag.store, "default") is None),
]


# The vector stores' load and save under their operations: a replaced load
# hands out its own map, a replaced save keeps the file from being written.
def _vector_cases(owner, folder, add):
    def make(env, cls):
        kw = {"embedding_client": env.client}
        return cls(str(env.root / folder), **kw)

    loaded = lambda agent: {"h": [1.0, 2.0]}  # noqa: E731
    saved = lambda agent, vectors: None  # noqa: E731
    file_absent = lambda env, r: not list((env.root / folder).rglob("vectors.json"))  # noqa: E731
    name = owner.__name__
    return [
        dict(id=f"{name}-load-get", owner=owner, name="_load_vectors", static=False, fake=loaded, obj=make,
             run=lambda env, v: v.get_vector(AGENT, "h"), calls=1, used=lambda env, r: list(r) == [1.0, 2.0]),
        dict(id=f"{name}-load-stats", owner=owner, name="_load_vectors", static=False, fake=loaded, obj=make,
             run=lambda env, v: v.get_stats(AGENT), calls=1, used=lambda env, r: r["vector_count"] == 1),
        # With no file at its start a delete loads again once it holds the lock.
        dict(id=f"{name}-load-delete", owner=owner, name="_load_vectors", static=False, fake=loaded, obj=make,
             run=lambda env, v: v.delete_vector(AGENT, "h"), calls=2, used=lambda env, r: r is True),
        dict(id=f"{name}-load-add", owner=owner, name="_load_vectors", static=False, fake=loaded, obj=make,
             run=lambda env, v: add(v), calls=1, used=lambda env, r: set(json.loads(
                 next((env.root / folder).rglob("vectors.json")).read_text())) == {"h", "n"}),
        dict(id=f"{name}-save-add", owner=owner, name="_save_vectors", static=False, fake=saved, obj=make,
             run=lambda env, v: add(v), calls=1, used=file_absent),
    ]


CASES += _vector_cases(nimbrel.Nimbrel, "coding", lambda v: v.add_vector_raw(AGENT, "n", [0.5, 0.5]))
CASES += _vector_cases(yarbow.LocalYarbow, "mem", lambda v: v.add_vector(AGENT, "n", "some text"))


# The embedding client's own steps: a replaced step is what runs, and the
# steps it stands for never reach the service.
BASE = ("instance", "class", "base", "subclass")


def _client(env, cls, **kw):
    url = env.svc.gradio_url if kw.pop("gradio", False) else env.url
    env.client = cls(**{"api_url": url, "dimension": 8, **kw})
    return env.client


def _unit(values):
    return embedding.create_vector(values)


def _no_request(check):
    return lambda env, r: not env.svc.requests and check(env, r)


def _cache_dir(env, entries):
    folder = env.root / "cache"
    folder.mkdir(exist_ok=True)
    (folder / "embedding_cache.json").write_text(json.dumps(entries))
    return str(folder)


CASES += [
    dict(id="client-call-api", owner=embedding.RemoteEmbeddingClient, name="_call_api", static=False, modes=BASE,
         fake=lambda text: _unit([0.5] * 8), obj=lambda env, cls: _client(env, cls),
         run=lambda env, c: c.embed("x"), calls=1, used=_no_request(lambda env, r: list(r) == [0.5] * 8)),
    dict(id="client-cache-key", owner=embedding.RemoteEmbeddingClient, name="_get_cache_key", static=False,
         modes=BASE, fake=lambda text: "KEY", obj=lambda env, cls: _client(env, cls),
         run=lambda env, c: (c.embed("x"), c)[1], calls=1, used=lambda env, c: list(c._cache) == ["KEY"]),
    dict(id="client-save-cache", owner=embedding.RemoteEmbeddingClient, name="_save_cache", static=False,
         modes=BASE, fake=lambda: None,
         obj=lambda env, cls: _client(env, cls, cache_path=str(env.root / "cache")),
         run=lambda env, c: c.save_cache(), calls=1, used=lambda env, r: not (env.root / "cache").exists()),
    dict(id="client-load-cache", owner=embedding.RemoteEmbeddingClient, name="_load_cache", static=False,
         modes=("class", "base", "subclass"), fake=lambda: None, obj=lambda env, cls: cls,
         run=lambda env, cls: cls(api_url=env.url, cache_path=_cache_dir(env, {"k": [1.0, 0.0]})), calls=1,
         used=lambda env, c: c._cache == {}),
    dict(id="client-rest", owner=embedding.RemoteEmbeddingClient, name="_call_rest_api", static=False, modes=BASE,
         fake=lambda text, headers: _unit([0.5] * 8), obj=lambda env, cls: _client(env, cls),
         run=lambda env, c: c.embed("x"), calls=1, used=_no_request(lambda env, r: list(r) == [0.5] * 8)),
    dict(id="client-gradio", owner=embedding.RemoteEmbeddingClient, name="_call_gradio_api", static=False,
         modes=BASE, fake=lambda text, headers: _unit([0.5] * 8),
         obj=lambda env, cls: _client(env, cls, gradio=True),
         run=lambda env, c: c.embed("x"), calls=1, used=_no_request(lambda env, r: list(r) == [0.5] * 8)),
    dict(id="client-parse-response", owner=embedding.RemoteEmbeddingClient, name="_parse_response", static=False,
         modes=BASE, fake=lambda data: [3.0, 4.0], obj=lambda env, cls: _client(env, cls),
         run=lambda env, c: c.embed("x"), calls=1,
         used=lambda env, r: [round(float(x), 6) for x in r] == [0.6, 0.8]),
    dict(id="client-parse-gradio", owner=embedding.RemoteEmbeddingClient, name="_parse_gradio_result",
         static=False, modes=BASE, fake=lambda data: [3.0, 4.0],
         obj=lambda env, cls: _client(env, cls, gradio=True), run=lambda env, c: c.embed("x"), calls=1,
         used=lambda env, r: [round(float(x), 6) for x in r] == [0.6, 0.8]),
    dict(id="client-finalize", owner=embedding.RemoteEmbeddingClient, name="_finalize_embedding", static=False,
         modes=BASE, fake=lambda values: _unit([0.5] * 8), obj=lambda env, cls: _client(env, cls),
         run=lambda env, c: (c.embed("x"), c)[1], calls=1,
         used=lambda env, c: list(c._cache.values())[0][0] == 0.5),
    dict(id="client-batch-cosine", owner=embedding.RemoteEmbeddingClient, name="cosine_similarity", static=False,
         modes=BASE, fake=lambda a, b: 0.25, obj=lambda env, cls: _client(env, cls),
         run=lambda env, c: c.batch_cosine_similarity(_unit([1.0, 0.0]), [_unit([1.0, 0.0])] * 2), calls=2,
         used=lambda env, r: r == [0.25, 0.25]),
    dict(id="embedding-get-embedding", owner=embedding, name="get_embedding_client", modes=("module",),
         fake=lambda: mock.Mock(embed=lambda text: "V", embed_batch=lambda texts: ["W"]),
         obj=lambda env, m: m, run=lambda env, m: (embedding.get_embedding("x"), embedding.get_embeddings(["y"])),
         calls=2, used=lambda env, r: r == ("V", ["W"])),
]


# The history's classes and steps, and the object store's own steps.
_Marvish, _MemoryBlob = marvish.Marvish, marvish.MemoryBlob


def _sha_of(data):
    import hashlib
    return hashlib.sha256(json.dumps(data, sort_keys=True).encode()).hexdigest()


def _history(env, cls=marvish.MemoryDAG):
    env.dag = cls(str(env.root / "history"))
    return env.dag


def _branched(env, cls):
    d = _history(env, cls)
    d.add("remember this")
    env.head = d.commit("one")
    d.branch("b")
    return d


def _refs(env, cls):
    m = cls(str(env.root / "objects"))
    m.set_branch("b", "a" * 64)
    m.create_tag("t", "b" * 64)
    m.set_agent_head("x", "c" * 64)
    return m


FAKE_DICT = {"type": "blob", "content": "MARK"}
CASES += [
    dict(id="marvish-head-resolve", owner=marvish.Marvish, name="_resolve_ref", static=False, modes=BASE,
         fake=lambda path: "MARK" if path == "refs/heads/main" else None, obj=_objects,
         run=lambda env, m: m.get_head(), calls=1, used=lambda env, r: r == "MARK"),
] + [
    dict(id=f"marvish-{listing}", owner=marvish.Marvish, name=get, static=False, modes=BASE,
         fake=lambda name: "MARK", obj=_refs, run=(lambda listing: lambda env, m: getattr(m, listing)())(listing),
         calls=1, used=(lambda key: lambda env, r: r == {key: "MARK"})(key))
    for listing, get, key in [("list_branches", "get_branch", "b"), ("list_tags", "get_tag", "t"),
                              ("list_agent_refs", "get_agent_head", "x")]
] + [
    dict(id="marvish-ensure-dirs", owner=marvish.Marvish, name="_ensure_dirs", static=False,
         modes=("class", "base", "subclass"), fake=lambda: None, obj=lambda env, cls: cls,
         run=lambda env, cls: cls(str(env.root / "fresh")), calls=1,
         used=lambda env, r: not (env.root / "fresh" / "objects").exists()),
    dict(id="marvish-blob-to-dict", owner=marvish.MemoryBlob, name="to_dict", static=False, modes=("instance", "class"),
         fake=lambda: dict(FAKE_DICT), obj=lambda env, cls: cls(content="x"), run=lambda env, b: b.sha, calls=1,
         used=lambda env, r: r == _sha_of(FAKE_DICT)),
    dict(id="marvish-entry-to-dict", owner=marvish.TreeEntry, name="to_dict", static=False, modes=("instance", "class"),
         fake=lambda: {"name": "MARK"}, obj=lambda env, cls: cls(mode="m", sha="s", path="p", name="n"),
         run=lambda env, e: marvish.CognitiveTree(entries=[e]).to_dict(), calls=1,
         used=lambda env, r: r["entries"] == [{"name": "MARK"}]),
    dict(id="dag-checkout-branch", owner=marvish.MemoryDAG, name="checkout", static=False, modes=BASE,
         fake=lambda sha: {"MARK": sha}, obj=_branched, run=lambda env, d: d.checkout_branch("b"), calls=1,
         used=lambda env, r: r == {"MARK": env.head}),
    dict(id="dag-list-branches", owner=marvish.Marvish, name="list_branches", static=False,
         modes=("instance", "class"), fake=lambda: {"x": "MARK"}, obj=_history_store,
         run=lambda env, m: env.dag.list_branches(), calls=1, used=lambda env, r: r == {"x": "MARK"}),
    dict(id="dag-list-tags", owner=marvish.Marvish, name="list_tags", static=False,
         modes=("instance", "class"), fake=lambda: {"x": "MARK"}, obj=_history_store,
         run=lambda env, m: env.dag.list_tags(), calls=1, used=lambda env, r: r == {"x": "MARK"}),
    dict(id="dag-store-class", owner=marvish, name="Marvish", modes=("module",),
         fake=lambda root: _Marvish(root + "-moved"), obj=lambda env, m: m, run=lambda env, m: _history(env),
         calls=1, used=lambda env, d: d.store.root_path.endswith("history-moved")),
    dict(id="dag-blob-class", owner=marvish, name="MemoryBlob", modes=("module",),
         fake=lambda content, *a, **k: _MemoryBlob("MARK", *a, **k), obj=lambda env, m: m,
         run=lambda env, m: (_history(env).add("remember this"), env.dag)[1], calls=1,
         used=lambda env, d: [b.content for b in d.index] == ["MARK"]),
]


# The flow tree's steps and the classes and functions its builder and path
# lookup name.  (A subclass's own to_dict of a record or a child node was
# always honoured: those rows are made on the instance and the class.)
_FlowNode, _BSTIndex, _flow_to_dict = fennock.FlowNode, fennock.BSTIndex, fennock.FlowNode.to_dict
TWO_CHUNKS = [{"content": "x = 1", "name": "a"}, {"content": "y = 2", "name": "b"}]


def _indexed(env, cls):
    i = cls()
    i.insert("m", "1")
    return i


def _under_parent(env, child):
    parent = _FlowNode("start", "x", 1)
    parent.add_child(child)
    return _flow_to_dict(parent)


CASES += [
    dict(id="fennock-search-recursive", owner=fennock.BSTIndex, name="_search_recursive", static=False,
         modes=BASE, fake=lambda node, key: ["MARK"], obj=_indexed, run=lambda env, i: i.search("m"), calls=1,
         used=lambda env, r: r == ["MARK"]),
    dict(id="fennock-flatten", owner=fennock.BSTIndex, name="_flatten", static=False, modes=BASE,
         fake=lambda node, flat: flat.update(MARK=[]), obj=_indexed, run=lambda env, i: i.to_dict(), calls=1,
         used=lambda env, r: r == {"MARK": []}),
    dict(id="fennock-child-to-dict", owner=fennock.FlowNode, name="to_dict", static=False, modes=("instance", "class"),
         fake=lambda: {"MARK": 1}, obj=lambda env, cls: cls("processing", "y", 2), run=_under_parent, calls=1,
         used=lambda env, r: r["children"] == [{"MARK": 1}]),
    dict(id="fennock-add-child", owner=fennock.FlowNode, name="add_child", static=False, modes=("class",),
         fake=lambda child: None, obj=lambda env, cls: fennock.ContextTreeBuilder(),
         run=lambda env, b: b.build([dict(c) for c in TWO_CHUNKS], "f.py"), calls=3,
         used=lambda env, r: r["tree"]["children"] == []),
    dict(id="fennock-flow-node-class", owner=fennock, name="FlowNode", modes=("module",),
         fake=lambda *a: _FlowNode(*a), obj=lambda env, m: fennock.ContextTreeBuilder(),
         run=lambda env, b: b.build([dict(c) for c in TWO_CHUNKS], "f.py"), calls=4,
         used=lambda env, r: [c["type"] for c in r["tree"]["children"]] == ["processing", "processing", "end"]),
    dict(id="fennock-index-class", owner=fennock, name="BSTIndex", modes=("module",), fake=lambda: "MARK",
         obj=lambda env, m: m, run=lambda env, m: fennock.ContextTreeBuilder(), calls=1,
         used=lambda env, b: b.bst == "MARK"),
    dict(id="fennock-path-search", owner=fennock, name="_search_bst_dict", modes=("module",),
         fake=lambda node, key: ["n1"], obj=lambda env, m: m,
         run=lambda env, m: fennock.retrieve_path(_FlowNode("start", "x", 1).to_dict() | {"id": "n1"}, {}, "q"),
         calls=1, used=lambda env, r: len(r) == 1),
    dict(id="fennock-path-find", owner=fennock, name="_find_path_to_node", modes=("module",),
         fake=lambda node, target: ["MARK"], obj=lambda env, m: m,
         run=lambda env, m: fennock.retrieve_path({"id": "n0"}, {"key": "q", "value": ["a", "b"]}, "q"),
         calls=2, used=lambda env, r: r == [["MARK"], ["MARK"]]),
]


# Where the stores lay out an agent's files and their own folders.
MOVED = {}


def _moving(make):
    def obj(env, cls):
        MOVED["dir"] = env.root / "moved"
        MOVED["dir"].mkdir(exist_ok=True)
        return make(env, cls)
    return obj


def _fresh(env, cls, name="fresh", index=False):
    if index:
        (env.root / name / "index").mkdir(parents=True)
    return cls(str(env.root / name))


def _vectors_made(env, cls):
    return cls(str(env.root / ("coding" if cls.__name__.endswith("Nimbrel") else "mem")), embedding_client=env.client)


CASES += [
    dict(id="drosk-agent-path", owner=drosk.CodingContextStore, name="_get_agent_path", static=False, modes=BASE,
         fake=lambda agent_id: str(MOVED["dir"] / agent_id), obj=_moving(_store),
         run=lambda env, s: s._save_agent_data(AGENT, "coding_sessions", [{"a": 1}]), calls=1,
         used=lambda env, r: json.loads((env.root / "moved" / AGENT / "coding_sessions.json").read_text())
         == [{"a": 1}]),
    dict(id="drosk-ensure-dirs", owner=drosk.CodingContextStore, name="_ensure_dirs", static=False,
         modes=("class", "base", "subclass"), fake=lambda: None, obj=lambda env, cls: cls,
         run=lambda env, cls: _fresh(env, cls, index=True), calls=1,
         used=lambda env, r: not (env.root / "fresh" / "agents").exists()),
    dict(id="drosk-load-config", owner=drosk.CodingContextStore, name="_load_config", static=False,
         modes=("class", "base", "subclass"), fake=lambda: None, obj=lambda env, cls: cls,
         run=_fresh, calls=1, used=lambda env, r: not (env.root / "fresh" / "config.json").exists()),
    dict(id="drosk-save-config", owner=drosk.CodingContextStore, name="_save_config", static=False,
         modes=("class", "base", "subclass"), fake=lambda: None, obj=lambda env, cls: cls,
         run=_fresh, calls=1,
         used=lambda env, r: r._config["module"] == "kelmora_coding"
         and not (env.root / "fresh" / "config.json").exists()),
    dict(id="drosk-load-index", owner=drosk.CodingContextStore, name="_load_global_index", static=False,
         modes=("class", "base", "subclass"), fake=lambda: {"MARK": ["x"]}, obj=lambda env, cls: cls,
         run=_fresh, calls=1, used=lambda env, r: r._global_index == {"MARK": ["x"]}),
] + [
    # (The direct path resolves the agent's paths once per operation; with the
    # fast paths off each own load and save resolves them again.)
    dict(id=f"{owner.__name__}-{name}", owner=owner, name=name, static=False, modes=BASE,
         fake=fake, obj=_moving(_vectors_made), run=run, calls=calls, calls_direct_only=True,
         used=(lambda file: lambda env, r: set(json.loads((env.root / "moved" / file).read_text())) == {"n"})(file))
    for owner, run, calls in [(nimbrel.Nimbrel, lambda env, v: v.add_vector_raw(AGENT, "n", [0.5, 0.5]), 1),
                              (yarbow.LocalYarbow, lambda env, v: v.add_vector(AGENT, "n", "some text"), 1)]
    for name, fake, file in [("_get_agent_path", lambda agent_id: MOVED["dir"] / agent_id, f"{AGENT}/vectors.json"),
                             ("_get_vectors_path", lambda agent_id: MOVED["dir"] / "v.json", "v.json")]
]


class FakeStore:
    """An object store stand-in: a head for every agent, and a record of what was stored."""

    def __init__(self):
        self.stored = []

    def get_agent_head(self, agent_id):
        return None

    def store_blob(self, blob):
        self.stored.append(blob.content)
        return "MARK"


def test_the_history_uses_the_store_set_on_it(env, monkeypatch):
    d = _history(env)
    other = marvish.Marvish(str(env.root / "other"))
    d.store = other
    d.add("remember this")
    head = d.commit("one")
    assert other.get_agent_head("default") == head and d.store is other
    fake = FakeStore()
    monkeypatch.setattr(d, "store", fake)
    assert d.add("again") == "MARK" and fake.stored == ["again"]
    assert d.status()["head"] is None


PATHS = [
    ("objects_path", lambda m: m.store_blob(_blob()), lambda where, r: list(where.rglob("*"))),
    ("heads_path", lambda m: m.list_branches(), lambda where, r: r == {}),
    ("root_path", lambda m: m.set_head("x" * 40, symbolic=False), lambda where, r: (where / "HEAD").exists()),
]


@pytest.mark.parametrize("name, run, check", PATHS, ids=[p[0] for p in PATHS])
def test_a_store_path_set_on_the_instance_is_used(env, monkeypatch, name, run, check):
    m = marvish.Marvish(str(env.root / "objects"))
    m.set_branch("main", "a" * 64)
    where = env.root / "elsewhere"
    where.mkdir()
    monkeypatch.setattr(m, name, str(where))
    assert getattr(m, name) == str(where)
    assert check(where, run(m))


@pytest.fixture
def env(tmp_path, embed_service, capsys):
    e = Env(tmp_path, embed_service.rest_url)
    e.svc = embed_service
    embed_service.reset()
    yield e
    capsys.readouterr()


def test_a_subclass_history_is_the_one_snapshots_use(env):
    class NoHistory(tarnwick.Tarnwick):
        dag = property(lambda self: None)

    assert NoHistory(env.store).list_dir(AGENT, "snapshots") == [
        {"name": "(no .kelmora initialized)", "path": "snapshots", "type": "file"}]
    with mock.patch.object(tarnwick.Tarnwick, "dag", property(lambda self: None)):
        assert tarnwick.Tarnwick(env.store).list_dir(AGENT, "snapshots")[0]["name"] == "(no .kelmora initialized)"


def _subclass(case, fake):
    if case["static"]:
        body = {case["name"]: staticmethod(lambda *a, **k: fake(*a, **k))}
    else:
        body = {case["name"]: lambda self, *a, **k: fake(*a, **k)}
    return type("Sub" + case["owner"].__name__, (case["owner"],), body)


@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
@pytest.mark.parametrize("where", ["instance", "class", "base", "subclass", "module"])
def test_a_replacement_is_called_and_its_result_used(env, case, where):
    if where not in case.get("modes", ("instance", "class", "subclass")):
        pytest.skip("reached only where the operation is called from")
    fake = mock.Mock(side_effect=case["fake"])
    if where == "instance":
        obj = case["obj"](env, case["owner"])
        with mock.patch.object(obj, case["name"], fake):
            r = case["run"](env, obj)
    elif where in ("class", "module"):
        obj = case["obj"](env, case["owner"])
        with mock.patch.object(case["owner"], case["name"], fake):
            r = case["run"](env, obj)
    elif where == "base":
        # The replacement is made on the class a plain subclass inherits from.
        obj = case["obj"](env, type("Plain" + case["owner"].__name__, (case["owner"],), {}))
        with mock.patch.object(case["owner"], case["name"], fake):
            r = case["run"](env, obj)
    else:
        obj = case["obj"](env, _subclass(case, fake))
        r = case["run"](env, obj)
    assert fake.call_count == case["calls"] or (not FAST and case.get("calls_direct_only"))
    assert case["used"](env, r)


@pytest.mark.fast_paths("the direct path's count")
@pytest.mark.parametrize("case", [c for c in CASES if "module" not in c.get("modes", ())],
                         ids=[c["id"] for c in CASES if "module" not in c.get("modes", ())])
def test_with_nothing_replaced_the_direct_path_runs(env, case):
    obj = case["obj"](env, case["owner"])
    before = fast_count(case["owner"], case["name"])
    case["run"](env, obj)
    assert fast_count(case["owner"], case["name"]) > before


NOT_PYTHON = "def broken(:\n    pass\n"


def test_the_python_chunker_falls_back_to_the_text_chunker_named_now():
    def fake(self, content, file_path=""):
        calls.append((content, file_path))
        return ["MARK"]

    calls = []
    with mock.patch.object(scarvel.TextChunker, "chunk_file", fake):
        assert scarvel.PythonChunker().chunk_file(NOT_PYTHON, "a/b.py") == ["MARK"]
    sub = type("Sub", (scarvel.TextChunker,), {"chunk_file": fake})
    with mock.patch.object(scarvel, "TextChunker", sub):
        assert scarvel.PythonChunker().chunk_file(NOT_PYTHON, "a/b.py") == ["MARK"]
        assert type(scarvel.Scarvel.get_chunker("text")) is sub
    assert calls == [(NOT_PYTHON, "a/b.py")] * 2


def test_the_python_chunker_falls_back_to_the_text_chunker_directly():
    before = fast_count(scarvel.TextChunker, "chunk_file")
    (chunk,) = scarvel.PythonChunker().chunk_file(NOT_PYTHON, "a/b.py")
    assert chunk.name == "b.py"
    assert fast_count(scarvel.TextChunker, "chunk_file") == before + FAST


# Fields set on an instance (as a test's monkeypatch sets them) are the ones
# the operations use.
def _auth(env):
    return [v for r in env.svc.requests for k, v in r.headers if k.lower() == "authorization"]


FIELDS = [
    ("api_url", lambda env: env.svc.url("/other"), lambda env, c: c.embed("x"),
     lambda env, c, r: [q.path for q in env.svc.requests] == ["/other"]),
    ("api_key", "sekrit", lambda env, c: c.embed("x"), lambda env, c, r: _auth(env) == ["Bearer sekrit"]),
    ("cache_embeddings", False, lambda env, c: (c.embed("x"), c.embed("x")),
     lambda env, c, r: len(env.svc.requests) == 2 and c._cache == {}),
    ("_is_gradio", True, lambda env, c: c.embed("x"),
     lambda env, c, r: json.loads(env.svc.requests[0].body) == {"data": ["x"]}),
    ("_cache", lambda env: {env.client._get_cache_key("x"): [1.0]},
     lambda env, c: c.embed("x"), lambda env, c, r: r == [1.0] and not env.svc.requests),
    ("_cache_path", lambda env: str(env.root / "kept"), lambda env, c: c.save_cache(),
     lambda env, c, r: (env.root / "kept" / "embedding_cache.json").exists()),
    ("model_name", "other", lambda env, c: c.model_name, lambda env, c, r: r == "other"),
    ("timeout", 5, lambda env, c: c.timeout, lambda env, c, r: r == 5),
    ("lock", lambda env: __import__("threading").Lock(), lambda env, c: (c.save_cache(), c.lock)[1],
     lambda env, c, r: not r.locked()),
]


@pytest.mark.parametrize("name, value, run, check", FIELDS, ids=[f[0] for f in FIELDS])
def test_a_client_field_set_on_the_instance_is_used(env, monkeypatch, name, value, run, check):
    c = embedding.RemoteEmbeddingClient(api_url=env.svc.rest_url, dimension=8)
    monkeypatch.setattr(c, name, value(env) if callable(value) else value)
    r = run(env, c)
    assert check(env, c, r)


def test_the_client_has_its_tls_settings(env):
    import ssl

    c = env.new_client()
    ctx = c.ssl_context
    assert isinstance(ctx, ssl.SSLContext)
    assert ctx.verify_mode == ssl.CERT_REQUIRED and ctx.check_hostname


# Plain classes copy and pickle as a class written in Python does: a copy
# shares the fields, a deep copy and a pickle carry equal ones, and the
# instance's own attributes come along.
def _tree():
    i = fennock.BSTIndex()
    for k in "mcxae":
        i.insert(k, "id-" + k)
    return i


PLAIN = [
    ("PythonVector", lambda env: embedding.PythonVector([1.0, 2.0]), lambda o: o.tolist()),
    ("FlowNode", lambda env: (lambda n: (n.add_child(fennock.FlowNode("end", "b", 2)), n)[1])(
        fennock.FlowNode("start", "a", 1)), lambda o: {**o.to_dict(), "id": 0, "children": len(o.children)}),
    ("BSTNode", lambda env: fennock.BSTNode("k", ["v"]), lambda o: (o.key, o.value, o.left, o.right)),
    ("BSTIndex", lambda env: _tree(), lambda o: (o.to_dict(), o.search("e"))),
    ("ContextTreeBuilder", lambda env: (lambda b: (b.build([dict(c) for c in TWO_CHUNKS], "f.py"), b)[1])(
        fennock.ContextTreeBuilder()), lambda o: (o.bst.to_dict().keys(), len(o.node_map))),
    ("Marvish", lambda env: _objects(env, marvish.Marvish), lambda o: (o.root_path, o.agents_path, o.get_head())),
    ("MemoryDAG", lambda env: (lambda d: (d.add("remember"), d.set_agent("a"), d)[2])(_history(env)),
     lambda o: (o.store.root_path, len(o.index), o._current_agent, o.status()["staged"])),
    ("Quembly", lambda env: quembly.Quembly(["store"], ["vectors"], "client"),
     lambda o: (o.store, o.yarbow, o.embedding_client)),
    ("Brembel", lambda env: brembel.Brembel(["store"], brembel.RetrievalConfig(final_top_k=3)),
     lambda o: (o.yarbow, o.config)),
]


@pytest.mark.parametrize("make, view", [p[1:] for p in PLAIN], ids=[p[0] for p in PLAIN])
def test_a_plain_object_copies_and_pickles(env, make, view):
    import copy
    import pickle

    obj = make(env)
    obj.note = ["mine"]
    shallow, deep, loaded = copy.copy(obj), copy.deepcopy(obj), pickle.loads(pickle.dumps(obj))
    for other in (shallow, deep, loaded):
        assert type(other) is type(obj) and other is not obj
        assert view(other) == view(obj) and other.note == ["mine"]
    assert shallow.note is obj.note and deep.note is not obj.note


def test_the_folder_view_history_can_be_dropped(env):
    t = tarnwick.Tarnwick(env.store)
    t._dag = None
    assert t._dag is None


# The other classes hold locks, caches or handles: a plain copy of them shares
# the instance's attributes (the caller's and the class's own: the cache and
# lock among them), has equal fields and works as the original does.
def _ingested(env, part):
    env.ingest(env.builder())
    return getattr(env, part)


SHALLOW = [
    ("RemoteEmbeddingClient", lambda env: env.client,
     lambda o: (o.api_url, o.dimension, o.timeout, o._is_gradio, id(o._cache), id(o.lock), list(o.embed("hi")))),
    ("CodingContextStore", lambda env: _ingested(env, "store"),
     lambda o: [c["hash_id"] for c in o._load_agent_data(AGENT, "file_contexts")[0]["chunks"]]),
    ("Nimbrel", lambda env: _ingested(env, "vectors"), lambda o: sorted(o._load_vectors(AGENT))),
    ("LocalYarbow", lambda env: (env.memories(), env.mem)[1], lambda o: list(o.get_vector(AGENT, "m1"))),
    ("Ottrin", lambda env: env.builder(), lambda o: (id(o.store), id(o.yarbow), id(o.embedding_client))),
    ("Tarnwick", lambda env: tarnwick.Tarnwick(env.store), lambda o: (id(o.store), o.list_dir(AGENT, "/"))),
    ("LocalLomber", lambda env: lomber.LocalLomber(MemoryStore()), lambda o: [n["path"] for n in o.list_dir(AGENT, "logs")]),
    ("Halvick", lambda env: halvick.Halvick(str(env.root / "h")), lambda o: o.session_start(AGENT, False)["status"]),
    ("Pelvane", lambda env: pelvane.Pelvane(str(env.root / "p")), lambda o: id(o.store)),
]


@pytest.mark.parametrize("make, view", [p[1:] for p in SHALLOW], ids=[p[0] for p in SHALLOW])
def test_an_object_with_native_state_copies(env, make, view):
    import copy

    obj = make(env)
    obj.note = ["mine"]
    other = copy.copy(obj)
    assert type(other) is type(obj) and other is not obj
    assert vars(other).keys() == vars(obj).keys() and all(vars(other)[k] is v for k, v in vars(obj).items())
    assert view(other) == view(obj)


@pytest.mark.parametrize("cls, first, second", [
    (quembly.Quembly, (["s"], ["v"], "c"), dict(store=["s2"], yarbow=["v2"], embedding_client="c2")),
    (brembel.Brembel, (["s"], brembel.RetrievalConfig()), dict(yarbow=["s2"], config=brembel.RetrievalConfig(3))),
], ids=["Quembly", "Brembel"])
def test_a_second_init_sets_the_fields_again(cls, first, second):
    obj = cls(*first)
    obj.__init__(**second)
    assert all(getattr(obj, k) is v for k, v in second.items())
