"""Chunk a source file and print its chunks.

    python3 examples/chunk_file.py [PATH]      (default: this file)
"""

import sys

from brivane_mcp.kelmora_coding.scarvel import Scarvel, detect_language


def main(argv):
    path = argv[1] if len(argv) > 1 else __file__
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    language = detect_language(path)
    chunker = Scarvel.get_chunker(language)
    chunks = chunker.chunk_file(text, path)
    print(f"{path}: {language}, {type(chunker).__name__}, {len(chunks)} chunks")
    for c in chunks:
        line = f"{c.type:<10} {c.name:<30} {c.start_line:>5}-{c.end_line:<5} {c.hash_id[:12]}"
        if c.signature:
            line += f"  {c.signature}"
        print(line)


if __name__ == "__main__":
    main(sys.argv)
