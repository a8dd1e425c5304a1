"""Skeleton build time of the largest standard-library module, against chunking it.

    tools/dev NAME fennock,scarvel && tools/env bash -c \
        'PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_fennock.py'

Prints, from one run: the time PythonChunker takes to chunk the file, the time
ContextTreeBuilder.build takes for its chunk maps, and the time a plain Python
loop takes to build the same skeleton (tree and pre-order index).  The largest
file may be a single literal (one chunk), so the most-chunked of the ten largest
files is measured as well.
"""
import os
import sysconfig
import time
import uuid

from brivane_mcp.kelmora_coding import fennock
from brivane_mcp.kelmora_coding import scarvel


def stdlib_files_by_size():
    root = sysconfig.get_paths()["stdlib"]
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in ("site-packages", "dist-packages", "__pycache__")]
        for name in files:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                found.append((os.path.getsize(path), path))
    return [p for _, p in sorted(found, reverse=True)]


def python_build(chunks, file_path):
    """What a caller would write in Python: the same tree and symbol index."""
    def node(kind, content, line):
        return {"id": str(uuid.uuid4())[:8], "type": kind, "content": content, "line": line,
                "scope": [], "children": []}

    start = node("start", "File: " + file_path.replace("\\", "/").rsplit("/", 1)[-1], 1)
    root = None
    for chunk in chunks:
        text = chunk.get("summary") or chunk.get("content", "").splitlines()[0].strip()[:500]
        n = node("processing", text, chunk.get("start_line", 0))
        start["children"].append(n)
        symbols = list(chunk.get("keywords", []))
        if chunk.get("name"):
            symbols.append(chunk["name"])
        for key in symbols:
            if root is None:
                root = [key, [n["id"]], None, None]
                continue
            cur = root
            while True:
                if key < cur[0]:
                    if cur[2] is None:
                        cur[2] = [key, [n["id"]], None, None]
                        break
                    cur = cur[2]
                elif key > cur[0]:
                    if cur[3] is None:
                        cur[3] = [key, [n["id"]], None, None]
                        break
                    cur = cur[3]
                else:
                    if n["id"] not in cur[1]:
                        cur[1].append(n["id"])
                    break
    start["children"].append(node("end", "End of File", chunks[-1].get("end_line", 0) if chunks else 1))
    index, stack = {}, [root] if root else []
    while stack:
        cur = stack.pop()
        index[cur[0]] = cur[1]
        stack.extend(c for c in (cur[3], cur[2]) if c is not None)
    return {"tree": start, "index": index}


def best_of(repeat, fn, *args):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best, result


def measure(path, label):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    chunker = scarvel.PythonChunker()
    t_chunk, chunks = best_of(5, chunker.chunk_file, text, path)
    maps = [c.to_dict() for c in chunks]
    t_build, skeleton = best_of(20, lambda: fennock.ContextTreeBuilder().build(maps, path))
    assert "error" not in skeleton, skeleton.get("error")
    t_python, reference = best_of(5, python_build, maps, path)
    assert list(reference["index"]) == list(skeleton["index"])

    print(f"{label}: {path} ({len(text):,} characters, {len(maps):,} chunks, "
          f"{len(skeleton['index']):,} symbols)")
    print(f"  chunk (scarvel): {t_chunk * 1e3:9.3f} ms")
    print(f"  skeleton build:  {t_build * 1e3:9.3f} ms   ({t_build / t_chunk:.4f} x the chunking time)")
    print(f"  plain Python:    {t_python * 1e3:9.3f} ms   (build is {t_python / t_build:.1f} x faster)")
    return len(maps)


def main():
    files = stdlib_files_by_size()
    measure(files[0], "largest file")
    # The largest file may be one big literal; also show the most-chunked of the ten largest.
    counts = {p: len(scarvel.PythonChunker().chunk_file(open(p, encoding="utf-8").read(), p))
              for p in files[:10]}
    busiest = max(counts, key=counts.get)
    if busiest != files[0]:
        measure(busiest, "most chunks of the ten largest")


if __name__ == "__main__":
    main()
