"""Index the Python files of the folder it runs in, search them; remember something and search it."""

import glob
from brivane_mcp.kelmora_coding.pelvane import Pelvane
from brivane_mcp.kelmora.halvick import Halvick

code = Pelvane()  # keeps its data in ./.kelmora_coding
for path in glob.glob("**/*.py", recursive=True):  # hidden folders (.venv, .git) are skipped
    code.index_file("my-agent", path)
for hit in code.search_codebase("my-agent", "read the configuration file", top_k=3)["results"]:
    print(f"{hit['score']:.3f} {hit['file_path']}:{hit['chunk']['start_line']} {hit['chunk']['name']}")

memory = Halvick()  # keeps its data in ./.kelmora_data
memory.session_start("my-agent")
memory.add_memory("my-agent", [{"lossless_restatement": "The user prefers dark mode", "topic": "ui"}])
for hit in memory.search_memory("my-agent", "dark mode")["results"]:
    print(f"{hit['score']:.3f} {hit['lossless_restatement']}")
