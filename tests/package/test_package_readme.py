"""The README's quickstart runs as written, and answers what the README says a
search answers; the classes keep their data where the README says."""

import json
import os
import re
import subprocess
import sys

import pytest

from embed_service import EmbedService

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(CHECKOUT, "README.md")

pytestmark = pytest.mark.skipif(not os.path.exists(README), reason="not run from a checkout")

CONFIG_MODULE = '''"""Settings of the app."""
import json


def read_config(path):
    """Read the configuration file and return its settings."""
    with open(path) as f:
        return json.load(f)


def render_page(title, body):
    return f"<h1>{title}</h1>{body}"
'''

# Appended to the quickstart: the answers' keys, for the checks below.
DUMP = '''
import json as _json
_code = code.search_codebase("my-agent", "read the configuration file", top_k=1, trace_calls=True)
_mem = memory.search_memory("my-agent", "dark mode")
with open("answers.json", "w") as _f:
    _json.dump({"code": _code, "memory": _mem}, _f)
'''


def quickstart():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Quickstart", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def service_env(url):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("REMOTE_EMBEDDING", "EMBEDDING_API", "BRIVANE_API", "HF_TOKEN"))}
    env["REMOTE_EMBEDDING_URL"] = url
    return env


def run(code, cwd, url):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=service_env(url), capture_output=True,
                          text=True, timeout=300)


@pytest.fixture(scope="module")
def word_service():
    with EmbedService(mode="words") as svc:
        yield svc


def test_the_example_file_is_the_quickstart():
    with open(os.path.join(CHECKOUT, "examples", "quickstart.py"), encoding="utf-8") as f:
        assert f.read().split('"""\n\n', 1)[1] == quickstart()


def test_quickstart_runs_from_the_users_own_folder(tmp_path, word_service):
    # As the README shows it: the checkout's tools/python, called from the
    # user's project folder (outside the checkout) with the script elsewhere.
    if not os.access(os.path.join(CHECKOUT, ".venv", "bin", "python"), os.X_OK):
        pytest.skip("the checkout's package is not built (tools/python would build it)")
    project = tmp_path / "your-project"
    (project / "src" / "app").mkdir(parents=True)
    (project / "src" / "app" / "config.py").write_text(CONFIG_MODULE)
    (project / "src" / "app" / "__init__.py").write_text("")
    (project / ".venv").mkdir()
    (project / ".venv" / "hidden.py").write_text("def read_config_file_settings(): pass\n")
    script = tmp_path / "quickstart.py"
    script.write_text(quickstart() + DUMP)
    out = subprocess.run([os.path.join(CHECKOUT, "tools", "python"), str(script)], cwd=project,
                         env=service_env(word_service.rest_url), capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert re.fullmatch(r"\d\.\d{3} src/app/config\.py:5 read_config", lines[0]), lines
    assert re.fullmatch(r"\d\.\d{3} The user prefers dark mode", lines[-1]), lines
    assert sorted(os.listdir(project)) == [".kelmora_coding", ".kelmora_data", ".venv", "answers.json", "src"]
    answers = json.loads((project / "answers.json").read_text())
    assert {h["file_path"] for h in answers["code"]["results"]} == {"src/app/config.py"}


def test_quickstart_answers_what_the_readme_says(tmp_path, word_service):
    (tmp_path / "src" / "app").mkdir(parents=True)
    (tmp_path / "src" / "app" / "config.py").write_text(CONFIG_MODULE)
    (tmp_path / "src" / "app" / "__init__.py").write_text("")
    out = run(quickstart() + DUMP, tmp_path, word_service.rest_url)
    assert out.returncode == 0, out.stderr
    assert sorted(os.listdir(tmp_path)) == [".kelmora_coding", ".kelmora_data", "answers.json", "src"]

    answers = json.loads((tmp_path / "answers.json").read_text())
    code = answers["code"]
    assert list(code) == ["status", "query", "filter", "results", "count", "call_chain"]
    hit = code["results"][0]
    assert list(hit) == ["file_path", "chunk", "score"]
    assert {"content", "type", "name", "start_line", "end_line", "signature", "parameters", "return_type",
            "calls", "external_imports", "summary", "keywords"} == set(hit["chunk"])
    assert hit["chunk"]["content"].startswith("line:5 def read_config(path):")
    assert set(hit["chunk"]["calls"][0]) == {"target", "line", "parameters_passed"}
    assert code["call_chain"][:2] == ["config.py:read_config [line 5]", "  → open [line 7]"]
    memory = answers["memory"]
    assert list(memory) == ["status", "results", "count", "query"]
    assert set(memory["results"][0]) == {"id", "agent_id", "content", "lossless_restatement", "memory_type",
                                         "keywords", "persons", "entities", "topic", "importance", "metadata",
                                         "created_at", "score"}


def test_history_keeps_its_data_in_dot_kelmora(tmp_path, word_service):
    out = run("from brivane_mcp.kelmora.marvish import MemoryDAG, Marvish\nMemoryDAG(); Marvish()",
              tmp_path, word_service.rest_url)
    assert out.returncode == 0, out.stderr
    assert os.listdir(tmp_path) == [".kelmora"]
