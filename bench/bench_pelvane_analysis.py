"""Benchmark: the coding API's analyses and its incremental update.

Makes N synthetic Python modules (default 1,000) that import one another
(a few import cycles among them), chunks each with `scarvel` and stores the
agent's file contexts in one save of the store, then times, in one run and
interleaved round by round with a Python transcription of the same algorithms
making the same store calls on the same records:

- `circular_dependency_check` over all files (one import lookup per record);
- `dependency_graph` of 10 files at depth 2.

Last, on the loopback test embedding service (answering at once), a file
indexed once is updated unchanged through `delta_update` and indexed again
through `index_file`; printed are the times and the embedding requests of each.

    tools/bench bench/bench_pelvane_analysis.py [--files N] [--rounds N]
"""

import argparse
import os
import random
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

from embed_service import EmbedService  # noqa: E402

from brivane_mcp.kelmora import embedding  # noqa: E402
from brivane_mcp.kelmora_coding import pelvane, scarvel  # noqa: E402

AGENT = "bench"


# ---------------------------------------------------------------- the transcription


def module_name(path):
    return os.path.splitext(os.path.basename(path))[0]


def last_part(name):
    return name.split(".")[-1] if "." in name else name


def py_cycles(store, agent_id):
    contexts = store._load_agent_data(agent_id, "file_contexts")
    graph = {}
    for ctx in contexts:
        path = ctx.get("file_path", "")
        graph[module_name(path)] = [imp["module"].split(".")[0] for imp in store.get_file_imports(agent_id, path)]
    cycles, visited = [], set()

    def find_cycles(node, stack, path):
        visited.add(node)
        stack.add(node)
        path.append(node)
        for neighbor in graph.get(node, []):
            if neighbor not in visited:
                find_cycles(neighbor, stack, path)
            elif neighbor in stack:
                cycles.append(path[path.index(neighbor):] + [neighbor])
        stack.discard(node)
        path.pop()

    for node in list(graph):
        if node not in visited:
            find_cycles(node, set(), [])
    return {"has_circular_deps": bool(cycles), "cycles_found": cycles, "graph_type": "DCG" if cycles else "DAG",
            "module_count": len(graph)}


SELF_CALL = re.compile(r"self\.(\w+)\.(\w+)\s*\(")


def py_dependency_graph(store, agent_id, file_paths, depth=1):
    if len(file_paths) > 10:
        return {"status": "error", "message": "Too many file paths. Please limit to 10 files per call."}
    contexts = store._load_agent_data(agent_id, "file_contexts")
    results = {}
    for file_path in file_paths:
        normalized = os.path.normpath(file_path)
        base = os.path.basename(normalized)
        mod = module_name(normalized)
        imports = [i["module"] for i in store.get_file_imports(agent_id, normalized) if "module" in i]
        imported_by = store.find_importers(agent_id, mod)
        found = next((c for c in contexts if os.path.normpath(c.get("file_path", "")) == normalized), None)
        calls_to = []
        if found:
            for chunk in found.get("chunks", []):
                chunk_calls = chunk.get("calls", [])
                if not chunk_calls and chunk.get("type") in ("method", "function"):
                    for obj_attr, method in SELF_CALL.findall(chunk.get("content", "")):
                        chunk_calls.append({"target": f"{obj_attr}.{method}", "line": chunk.get("start_line", 0)})
                for call in chunk_calls:
                    calls_to.append({"target": call.get("target"), "from": chunk.get("name", "unknown"),
                                     "line": call.get("line", 0), "signature": call.get("signature", ""),
                                     "parameters_passed": call.get("parameters_passed", ""),
                                     "return_used_as": call.get("return_used_as", "")})
        called_by, reached = [], set()
        for other in contexts:
            other_path = other.get("file_path", "")
            if other_path == normalized:
                continue
            for chunk in other.get("chunks", []):
                for call in chunk.get("calls", []):
                    target = call.get("target", "")
                    if target == mod or target.startswith(mod + "."):
                        called_by.append({"caller": chunk.get("name", "unknown"),
                                          "caller_file": os.path.basename(other_path), "line": call.get("line", 0)})
                        reached.add(last_part(target))
        externals = {}
        unused = []
        if found:
            names = list(found.get("external_imports", []))
            for chunk in found.get("chunks", []):
                names += chunk.get("external_imports", [])
            for name in names:
                externals.setdefault(name, {"version": "unknown", "installed": True})
            targets = [call.get("target") for c in found.get("chunks", []) for call in c.get("calls", [])]
            for chunk in found.get("chunks", []):
                if chunk.get("type") not in ("function", "method"):
                    continue
                cname = chunk.get("name", "")
                short = last_part(cname)
                if any(t == cname or t == "self." + short for t in targets) or short in reached:
                    continue
                unused.append({"function": cname, "line": chunk.get("start_line", 0), "reason": "no_external_callers"})
        transitive = []
        if depth > 1:
            for m in imports:
                mb = last_part(m)
                for ctx in contexts:
                    if module_name(ctx.get("file_path", "")) == mb:
                        for si in store.get_file_imports(agent_id, ctx.get("file_path", "")):
                            if "module" in si:
                                transitive.append({"via": mb, "module": si["module"]})
                        break
        report = {"status": "ok", "file": base, "file_path": normalized, "imports": imports,
                  "imported_by": [e["file_path"] for e in imported_by], "calls_to": calls_to, "called_by": called_by,
                  "external_packages": externals, "unused_functions": unused,
                  "graph_summary": f"{base} depends on {len(imports)} modules and is used by {len(imported_by)} modules"}
        if transitive:
            report["transitive_imports"] = transitive
        results[file_path] = report
    return {"status": "ok", "results": results}


# ---------------------------------------------------------------- the corpus


def module_text(i, n, rng):
    deps = sorted({rng.randrange(n) for _ in range(3)} - {i})
    if i % 50 == 0:
        deps.append((i + 1) % n)  # a few cycles: i -> i+1 -> ... -> back through a later module
    lines = [f"import mod{d:04d}" for d in deps] + ["import os", "from json import dumps", "", ""]
    for k in range(3):
        callee = f"mod{deps[0]:04d}.func{k}" if deps else "dumps"
        lines += [f"def func{k}(value, unused{k}):", f"    return {callee}(value) + len(os.sep)", "", ""]
    lines += ["class Box:", "    def put(self, item):", "        self.store.save(item)", "        return self.get()",
              "", "    def get(self):", "        return dumps(1)", ""]
    return "\n".join(lines)


def build_corpus(folder, n):
    rng = random.Random(5)
    paths = []
    for i in range(n):
        path = os.path.join(folder, f"mod{i:04d}.py")
        with open(path, "w") as f:
            f.write(module_text(i, n, rng))
        paths.append(path)
    return paths


def store_records(api, paths):
    chunker = scarvel.Scarvel.get_chunker("python")
    records = []
    for path in paths:
        with open(path) as f:
            chunks = [c.to_dict() for c in chunker.chunk_file(f.read(), path)]
        records.append({"file_path": path, "file_name": os.path.basename(path), "chunks": chunks,
                        "language": "python", "agent_id": AGENT})
    api.store._save_agent_data(AGENT, "file_contexts", records)
    return sum(len(r["chunks"]) for r in records)


def timed(fn, *args):
    t = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=8)
    args = ap.parse_args()
    sys.setrecursionlimit(max(10000, 4 * args.files))  # the recursive transcription walks the longest chain

    tmp = tempfile.mkdtemp(prefix="bench_pelvane_analysis")
    try:
        with EmbedService() as svc:
            os.environ["REMOTE_EMBEDDING_URL"] = svc.rest_url
            embedding.reset_embedding_client()
            api = pelvane.Pelvane(root_path=os.path.join(tmp, "root"))
            src = os.path.join(tmp, "src")
            os.mkdir(src)
            paths = build_corpus(src, args.files)
            nchunks = store_records(api, paths)
            print(f"{args.files} files, {nchunks} chunks stored")

            rng = random.Random(9)
            ours = {"cycles": 0.0, "graph": 0.0}
            theirs = {"cycles": 0.0, "graph": 0.0}
            for r in range(args.rounds):
                batch = rng.sample(paths, 10)
                # Alternate who goes first, so that neither side always meets a cold cache.
                first = r % 2 == 0
                pairs = ((lambda: api.circular_dependency_check(AGENT), lambda: py_cycles(api.store, AGENT), "cycles"),
                         (lambda: api.dependency_graph(AGENT, batch, 2),
                          lambda: py_dependency_graph(api.store, AGENT, batch, 2), "graph"))
                for ours_fn, py_fn, key in pairs:
                    if first:
                        t1, a = timed(ours_fn)
                        t2, b = timed(py_fn)
                    else:
                        t2, b = timed(py_fn)
                        t1, a = timed(ours_fn)
                    assert a == b, f"{key} reports differ"
                    ours[key] += t1
                    theirs[key] += t2
            print(f"cycles found: {len(api.circular_dependency_check(AGENT)['cycles_found'])}")
            for key, what in (("cycles", "circular_dependency_check"), ("graph", "dependency_graph (10 files)")):
                o, t = ours[key] / args.rounds, theirs[key] / args.rounds
                print(f"{what}: {o * 1000:.1f} ms against {t * 1000:.1f} ms in Python ({t / o:.2f}x)")

            # An unchanged file: delta_update against index_file.
            target = paths[0]
            api.index_file(AGENT, target)
            svc.reset()
            td, _ = timed(api.delta_update, AGENT, target)
            delta_posts = sum(1 for q in svc.requests if q.method == "POST")
            svc.reset()
            ti, _ = timed(api.index_file, AGENT, target)
            index_posts = sum(1 for q in svc.requests if q.method == "POST")
            print(f"unchanged file: delta_update {td * 1000:.1f} ms, {delta_posts} embedding requests; "
                  f"index_file {ti * 1000:.1f} ms, {index_posts} embedding requests")
            embedding.reset_embedding_client()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
