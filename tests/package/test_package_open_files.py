"""Keeping many agents holds no open file: each vector store, under an
open-file limit below the number of agents, serves two instances' writes
and reads of every agent, and leaves no file open."""
import pytest

from open_files import REPORT, check_report

CHILD = """
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
from brivane_mcp.kelmora import embedding
from brivane_mcp.kelmora_coding.nimbrel import Nimbrel
from brivane_mcp.kelmora.yarbow import LocalYarbow

class C:
    dimension = 2
    def embed(self, text):
        return embedding.create_vector([float(len(text)), 1.0])
    def cosine_similarity(self, a, b):
        return 1.0

root = ROOT
s, other = MAKE, MAKE
N = 1100
for i in range(N):
    s.add_vector(f"a{i}", "e", "x" * (i % 7 + 1))
for i in range(N):
    assert list(s._load_vectors(f"a{i}")["e"]) == [float(i % 7 + 1), 1.0], i
    assert other.get_vector(f"a{i}", "e") is not None, i
for i in range(N):
    other.add_vector(f"a{i}", "e", "y" * 9)
for i in range(N):
    assert list(s._load_vectors(f"a{i}")["e"]) == [9.0, 1.0], i
""" + REPORT


@pytest.mark.parametrize("make", ["Nimbrel(root, C())", "LocalYarbow(root, embedding_client=C())"],
                         ids=["nimbrel", "yarbow"])
def test_many_agents_under_a_low_open_file_limit(tmp_path, run_py, make):
    out = run_py(CHILD.replace("ROOT", repr(str(tmp_path / "r"))).replace("MAKE", make), timeout=600)
    check_report(out)
