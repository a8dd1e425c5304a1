"""Index a source folder through the coding API and search it.

    python3 examples/code_search.py [FOLDER] [QUERY]

FOLDER defaults to the checkout's src/, QUERY to a question about the
embedding client.  Everything is stored in a scratch folder removed at the
end, and the embeddings come from the loopback test service of the checkout
(tests/support), started here, so nothing leaves the machine.
"""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
SOURCE_SUFFIXES = (".py", ".cpp", ".h", ".md", ".toml", ".txt", ".sh")


def source_files(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def main(argv):
    folder = argv[1] if len(argv) > 1 else os.path.join(CHECKOUT, "src")
    query = argv[2] if len(argv) > 2 else "embedding client cache of vectors"

    sys.path.insert(0, os.path.join(CHECKOUT, "tests", "support"))
    from embed_service import EmbedService

    scratch = tempfile.mkdtemp(prefix="code_search.")
    with EmbedService() as service:
        # The coding vector store takes the process-wide embedding client,
        # configured from the environment when it is first made.
        os.environ["REMOTE_EMBEDDING_URL"] = service.rest_url
        from brivane_mcp.kelmora_coding.pelvane import Pelvane

        try:
            api = Pelvane(root_path=os.path.join(scratch, ".kelmora_coding"))
            agent = "example-agent"
            files = list(source_files(folder))
            started = time.perf_counter()
            chunks = 0
            for path in files:
                receipt = api.index_file(agent, path)
                if receipt.get("status") == "error":
                    print(f"  skipped {path}: {receipt['message']}")
                    continue
                chunks += int(receipt["message"].rsplit(" ", 1)[-1])
            took = time.perf_counter() - started
            print(f"Indexed {len(files)} files of {folder} ({chunks} chunks) in {took:.2f} s")

            answer = api.search_codebase(agent, query, top_k=5, trace_calls=True, group_by="semantic_purpose")
            print(f"\nSearch {query!r}: {answer['count']} hits")
            for hit in answer["results"]:
                chunk = hit["chunk"]
                print(f"  {hit['score']:.3f}  {os.path.relpath(hit['file_path'], CHECKOUT)}:"
                      f"{chunk.get('start_line')}  {chunk.get('type')} {chunk.get('name')}")
            print("\nCall chain:")
            for line in answer["call_chain"][:40]:
                print(f"  {line}")
            print("\nBy purpose:")
            for group, hits in answer["grouped_results"].items():
                print(f"  {group}: {len(hits)}")

            print("\nToken savings:")
            for key, value in api.get_token_savings(agent).items():
                print(f"  {key}: {value}")
            profile = api.performance_profile(agent)["profile"]
            print("\nTimings: " + ", ".join(f"{op} {p['avg_ms']} ms x {p['count']}" for op, p in profile.items()))
        finally:
            # Save and drop the shared client first, so that nothing is
            # written into the scratch folder after it is removed.
            from brivane_mcp.kelmora.embedding import reset_embedding_client

            reset_embedding_client()
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv)
