"""The examples run as the README says: what the code-search example prints."""

import os
import re
import subprocess
import sys

import pytest

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(CHECKOUT, "examples")

pytestmark = pytest.mark.skipif(not os.path.isdir(EXAMPLES), reason="not run from a checkout")


def run_example(*args, env=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("REMOTE_EMBEDDING", "EMBEDDING_API", "BRIVANE_API", "HF_TOKEN"))}
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, timeout=300,
                          cwd=CHECKOUT)


def test_code_search_finds_python_code_and_reports_recorded_savings():
    out = run_example(os.path.join(EXAMPLES, "code_search.py"))
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "Indexed code: " in text and "Python files of " in text
    assert text.count("stand-in vectors") == 1
    # The timing line counts the embeddings made while indexing.
    timings = next(line for line in text.splitlines() if line.startswith("Timings: "))
    made = re.search(r"; embeddings: (\d+) texts in (\d+) batches", timings)
    assert made and int(made[1]) > 0 and int(made[2]) > 0, timings
    # Each question's best hit, and the calls made inside it.
    assert text.count("Question: ") == 3
    assert "method JSONDecoder.raw_decode" in text or "method JSONDecoder.decode" in text
    assert "class JSONDecodeError" in text
    assert "→ self.scan_once" in text
    report = dict(line.strip().split(": ", 1) for line in text.split("Token savings", 1)[1].splitlines()[1:10])
    assert int(report["total_tokens_stored"]) > 0
    assert int(report["total_tokens_retrieved_from_cache"]) > 0
    assert report["sessions_tracked"] == "1"
    # One line counts the client's per-file notices instead of one line each.
    assert "Batch embedding" not in out.stderr
    assert "batch embedding notices of the client counted" in out.stderr
