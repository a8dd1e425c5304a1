"""Chunking speed: PythonChunker().chunk_file over the interpreter's standard library.

Prints files per second for the chunker and for the host's bare ast.parse on the
same files, and their ratio, all measured in one run (best of alternating rounds).

    PYTHONPATH=build/dev-NAME/pkg python3 bench/bench_scarvel.py [--repeat N]
"""

import argparse
import ast
import os
import sysconfig
import time

from brivane_mcp.kelmora_coding.scarvel import PythonChunker


def load_sources():
    root = sysconfig.get_paths()["stdlib"]
    sources = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith(".py"):
                continue
            try:
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    sources.append(f.read())
            except (UnicodeDecodeError, OSError):
                continue
    return root, sources


def best_of(repeat, *fns):
    """Best time of each function over `repeat` rounds; the rounds alternate
    between them, so a change in the machine's load reaches both alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    root, sources = load_sources()
    chunker = PythonChunker()
    n_bytes = sum(len(s) for s in sources)

    def parse_all():
        for s in sources:
            try:
                ast.parse(s)
            except (SyntaxError, MemoryError, RecursionError):
                pass

    n_chunks = 0

    def chunk_all():
        nonlocal n_chunks
        n_chunks = 0
        for s in sources:
            try:
                n_chunks += len(chunker.chunk_file(s, "f.py"))
            except (MemoryError, RecursionError):
                pass

    t_parse, t_chunk = best_of(args.repeat, parse_all, chunk_all)
    n = len(sources)
    print(f"corpus: {n} files, {n_bytes / 1e6:.1f} M characters under {root}; {n_chunks} chunks")
    print(f"ast.parse alone        : {n / t_parse:9.1f} files/s  ({t_parse:.3f} s)")
    print(f"PythonChunker.chunk_file: {n / t_chunk:9.1f} files/s  ({t_chunk:.3f} s)")
    print(f"chunk_file / ast.parse time ratio: {t_chunk / t_parse:.2f}")


if __name__ == "__main__":
    main()
