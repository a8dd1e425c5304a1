"""Run by test_package_plain.py in a child (the switch is read once per
process): a search, an add and a save of each store, then the answers and the
fast-path counts as JSON on stdout."""
import json
import sys

import _probe
from brivane_mcp.kelmora import embedding, yarbow
from brivane_mcp.kelmora_coding import drosk, nimbrel, ottrin, quembly

url, root = sys.argv[1:3]
client = embedding.RemoteEmbeddingClient(api_url=url, dimension=8, cache_embeddings=False)
answers = []


def coding():
    store = drosk.CodingContextStore(root + "/coding")
    vectors = nimbrel.Nimbrel(root + "/coding", client)
    return store, vectors, quembly.Quembly(store, vectors)


store, vectors, q = coding()
chunks = [{"name": f"load_user_{i}", "type": "function", "content": f"def load_user_{i}():\n    return {i}\n",
           "start_line": 2 * i + 1, "end_line": 2 * i + 2} for i in range(40)]
answers.append(ottrin.Ottrin(store, vectors, client).process_file_chunks("a", "/src/a.py", chunks, "python"))
for _ in range(2):  # the first search keeps the lists, the second reads them
    answers.append(q.search("a", "load user 7", top_k=5))
vectors.add_vector_raw("a", "extra", [0.25] * 8)
vectors.add_vector_raw("a", "extra", [0.5] * 8)  # the same file again: kept texts
# Another instance over the same files: its first search reads them
# (read ahead, number map, kept list).
store, vectors, q = coding()
answers.append(q.search("a", "load user", top_k=5))
answers.append(sorted(vectors._load_vectors("a")))

mem = yarbow.LocalYarbow(root + "/mem", embedding_client=client)
items = [{"id": f"m{i}", "content": f"memory number {i}"} for i in range(12)]
answers.append(mem.add_vectors_batch("a", items))
mem.add_vector("a", "m3", "the query")
for _ in range(2):
    answers.append(mem.semantic_search("a", "the query", items, top_k=3))
answers.append(mem.hybrid_search("a", "memory number", items, top_k=3))

json.dump({"answers": answers, "own": _probe.own_fast_counts(), "fast": _probe.fast_path_counts()},
          sys.stdout, default=repr)
