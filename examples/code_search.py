"""Index Python code through the coding API, search it, and report the savings.

    python3 examples/code_search.py [FOLDER [QUESTION ...]]

FOLDER defaults to the standard library's `json` package of the interpreter
running the example (its .py files are indexed); the QUESTIONs default to a
few questions about that package.  Each question prints its best hits, the
call chain of those hits (each hit, then the calls made inside its code) and
the hits grouped by purpose.

The example plays the MCP server: the coding API leaves it to its caller to
record what an agent stored and got back (`record_session_activity` of the
coding store), so the example records each indexed file as a "store", each
search hit as a "retrieve" and a question without hits as a "miss"; the
token-savings report at the end sums those records.

Embeddings: with REMOTE_EMBEDDING_URL set (and REMOTE_EMBEDDING_DIMENSION,
EMBEDDING_API_KEY as the service needs), that service is used.  Otherwise the
loopback test service of the checkout (tests/support) is started here in its
"words" mode: stand-in vectors made from the words of each text, so that
similarity follows shared words (not meaning).  Everything is stored in a
scratch folder removed at the end.

The embedding client writes one "[Embedding] Batch embedding ..." notice per
indexed file; the example counts those and prints one line instead.
"""

import io
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)

STAND_IN = ("Embeddings: stand-in vectors from the words of each text (loopback test service, dimension {dim}), "
            "not a model; for a real service set REMOTE_EMBEDDING_URL (README: \"Embedding service\")")

QUESTIONS = [
    "escape non-ASCII characters of a string",
    "decode a JSON document from a string",
    "error with line and column of a bad JSON document",
]


class NoticeCounter(io.TextIOBase):
    """Standard error that counts the client's per-batch notices (and the
    texts each embeds) instead of showing them; every other line goes
    through unchanged."""

    PREFIX = "[Embedding] Batch embedding "

    def __init__(self, target):
        self.target = target
        self.batches = 0
        self.texts = 0
        self.pending = ""

    def writable(self):
        return True

    def write(self, text):
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            if line.startswith(self.PREFIX):
                self.batches += 1
                count = line[len(self.PREFIX):].split(" ", 1)[0]
                self.texts += int(count) if count.isdigit() else 0
            else:
                self.target.write(line + "\n")
        return len(text)

    def flush(self):
        if self.pending:
            self.target.write(self.pending)
            self.pending = ""
        self.target.flush()


def python_files(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "__pycache__")))
        for name in sorted(filenames):
            if name.endswith(".py"):
                yield os.path.join(dirpath, name)


def tokens_of(text):
    from brivane_mcp.kelmora_coding.models import TOKENS_PER_CHAR_RATIO

    return int(len(text) * TOKENS_PER_CHAR_RATIO)


def run(folder, questions, root):
    from brivane_mcp.kelmora_coding.pelvane import Pelvane

    api = Pelvane(root_path=root)
    agent, session = "example-agent", "example-session"
    files = list(python_files(folder))
    print(f"Indexed code: {len(files)} Python files of {folder}")

    stderr, counter = sys.stderr, NoticeCounter(sys.stderr)
    sys.stderr = counter
    started = time.perf_counter()
    chunks = 0
    try:
        for path in files:
            receipt = api.index_file(agent, path)
            if receipt.get("status") == "error":
                print(f"  skipped {path}: {receipt['message']}")
                continue
            chunks += int(receipt["message"].rsplit(" ", 1)[-1])
            with open(path, encoding="utf-8", errors="replace") as f:
                api.store.record_session_activity(agent, session, "store", path, tokens_of(f.read()))
    finally:
        counter.flush()
        sys.stderr = stderr
    took = time.perf_counter() - started
    print(f"  {chunks} chunks in {took:.2f} s")
    print(f"code_search: {counter.batches} batch embedding notices of the client counted, not shown "
          f"(one per indexed file)", file=sys.stderr)

    for question in questions:
        answer = api.search_codebase(agent, question, top_k=3, trace_calls=True, group_by="semantic_purpose")
        print(f"\nQuestion: {question!r}: {answer['count']} hits")
        for hit in answer["results"]:
            chunk = hit["chunk"]
            where = os.path.relpath(hit["file_path"], os.path.dirname(folder))
            print(f"  {hit['score']:.3f}  {where}:{chunk.get('start_line')}-{chunk.get('end_line')}"
                  f"  {chunk.get('type')} {chunk.get('name')}")
            api.store.record_session_activity(agent, session, "retrieve", hit["file_path"],
                                              tokens_of(chunk.get("content", "")))
        if not answer["results"]:
            api.store.record_session_activity(agent, session, "miss", "", 0)
        print("  Call chain:")
        for line in answer["call_chain"][:12]:
            print(f"    {line}")
        if len(answer["call_chain"]) > 12:
            print(f"    ... {len(answer['call_chain']) - 12} more calls")
        groups = ", ".join(f"{group} {len(hits)}" for group, hits in answer["grouped_results"].items() if hits)
        print(f"  By purpose: {groups}")

    print("\nToken savings (from the activity recorded above, as an MCP server records it):")
    for key, value in api.get_token_savings(agent).items():
        print(f"  {key}: {value}")
    # The operations that ran; the embeddings are made inside indexing, as
    # the client's batches counted above.
    profile = api.performance_profile(agent)["profile"]
    ran = [f"{op} {p['avg_ms']} ms x {p['count']}" for op, p in profile.items() if p["count"] and op != "embedding"]
    print(f"\nTimings: {', '.join(ran)}; embeddings: {counter.texts} texts in {counter.batches} batches "
          f"(within indexing)")


def main(argv):
    import json

    folder = os.path.abspath(argv[1]) if len(argv) > 1 else os.path.dirname(json.__file__)
    questions = argv[2:] or QUESTIONS
    scratch = tempfile.mkdtemp(prefix="code_search.")
    root = os.path.join(scratch, ".kelmora_coding")
    try:
        if os.environ.get("REMOTE_EMBEDDING_URL"):
            print(f"Embeddings: the service at {os.environ['REMOTE_EMBEDDING_URL']}", flush=True)
            run(folder, questions, root)
        else:
            sys.path.insert(0, os.path.join(CHECKOUT, "tests", "support"))
            from embed_service import EmbedService

            with EmbedService(mode="words") as service:
                # The coding vector store takes the process-wide embedding
                # client, configured from the environment when first made.
                for name in ("EMBEDDING_API_KEY", "BRIVANE_API_KEY", "HF_TOKEN"):
                    os.environ.pop(name, None)  # no key goes to the test service
                os.environ["REMOTE_EMBEDDING_URL"] = service.rest_url
                os.environ["REMOTE_EMBEDDING_DIMENSION"] = str(service.dim)
                print(STAND_IN.format(dim=service.dim), flush=True)
                run(folder, questions, root)
    finally:
        # Save and drop the shared client first, so that nothing is written
        # into the scratch folder after it is removed.
        from brivane_mcp.kelmora.embedding import reset_embedding_client

        reset_embedding_client()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv)
