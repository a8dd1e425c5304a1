"""dependency_graph, usage_analysis and circular_dependency_check over a real store."""

import os
import random
import re

import pytest
from pelvane_fakes import Recorder

AGENT = "agent-1"

UTILS = (
    "import os\n"
    "from pkg.store import Base\n\n\n"
    "def parse(text, Value, unused):\n"
    "    return Value + 1\n\n\n"
    "def helper(cls, Self, n):\n"
    "    return parse(n, 2, 3)\n\n\n"
    "def lonely(id):\n"
    "    idx = 1\n"
    "    my_id = idx\n"
    "    return my_id\n"
)
APP = (
    "import utils\n"
    "import json\n\n\n"
    "class Store:\n"
    "    def save(self, x):\n"
    "        return utils.parse(x)\n\n"
    "    def load(self):\n"
    "        return self.save(1)\n"
)
MAIN = "import app\n\n\ndef run():\n    return utils.helper(1)\n"


@pytest.fixture
def indexed(api, tmp_path):
    """Three indexed files: main -> app -> utils, through the real chunker."""
    src = tmp_path / "src"
    src.mkdir(exist_ok=True)
    paths = {}
    for name, text in (("utils.py", UTILS), ("app.py", APP), ("main.py", MAIN)):
        (src / name).write_text(text)
        paths[name] = str(src / name)
        assert "File chunks stored" in api.index_file(AGENT, paths[name])["message"]
    return paths


def records(api, *files):
    """Store hand-made records: (path, [chunk, ...]) pairs, in order."""
    api.store._save_agent_data(AGENT, "file_contexts", [{"file_path": p, "chunks": c} for p, c in files])


def fn(name, content="", calls=None, line=1, **extra):
    chunk = {"type": "function", "name": name, "content": content, "start_line": line, **extra}
    if calls is not None:
        chunk["calls"] = [{"target": t, "line": line} for t in calls]
    return chunk


# ---------------------------------------------------------------- dependency_graph


def test_dependency_report_of_indexed_files(api, indexed):
    got = api.dependency_graph(AGENT, [indexed["utils.py"], indexed["app.py"]])
    assert got["status"] == "ok" and list(got["results"]) == [indexed["utils.py"], indexed["app.py"]]
    utils = got["results"][indexed["utils.py"]]
    assert list(utils) == ["status", "file", "file_path", "imports", "imported_by", "calls_to", "called_by",
                           "external_packages", "unused_functions", "graph_summary"]
    assert utils["file"] == "utils.py" and utils["file_path"] == indexed["utils.py"]
    assert utils["imports"] == ["os", "pkg.store"]
    # main calls utils.helper but names "utils" in no chunk that also holds "import "
    assert utils["imported_by"] == [indexed["app.py"]]
    assert {(c["caller"], c["caller_file"]) for c in utils["called_by"]} >= {("Store.save", "app.py"),
                                                                             ("run", "main.py")}
    assert utils["external_packages"] == {"os": {"version": "unknown", "installed": True},
                                          "pkg": {"version": "unknown", "installed": True}}
    # parse and helper are called from other files; lonely from nowhere.
    assert [u["function"] for u in utils["unused_functions"]] == ["lonely"]
    assert utils["unused_functions"][0]["reason"] == "no_external_callers"
    assert utils["graph_summary"] == "utils.py depends on 2 modules and is used by 1 modules"
    call = next(c for c in utils["calls_to"] if c["from"] == "helper")
    assert call == {"target": "parse", "from": "helper", "line": 10, "signature": "", "parameters_passed": "n, 2, 3",
                    "return_used_as": ""}

    app = got["results"][indexed["app.py"]]
    # Store.save is called in its file as self.save; load from nowhere.
    assert [u["function"] for u in app["unused_functions"]] == ["Store.load"]
    assert "transitive_imports" not in app


@pytest.mark.parametrize("depth", [2, 5, 2.7])
def test_transitive_imports_one_level(api, indexed, depth):
    main = api.dependency_graph(AGENT, [indexed["main.py"]], depth)["results"][indexed["main.py"]]
    # main -> app (indexed) -> utils, json; never one level further (utils -> os, pkg.store).
    assert main["transitive_imports"] == [{"via": "app", "module": "utils"}, {"via": "app", "module": "json"}]
    assert list(main)[-1] == "transitive_imports"


@pytest.mark.parametrize("depth", [1, 0, -3, 1.9, False])
def test_no_transitive_imports_at_depth_one_or_less(api, indexed, depth):
    main = api.dependency_graph(AGENT, [indexed["main.py"]], depth)["results"][indexed["main.py"]]
    assert "transitive_imports" not in main


def test_transitive_step_uses_first_matching_record_only(api):
    records(api, ("a.py", [fn("f", "line:1 import pkg.b")]), ("x/b.py", [fn("g", "line:1 import c")]),
            ("y/b.py", [fn("h", "line:1 import d")]))
    got = api.dependency_graph(AGENT, ["a.py"], 3)["results"]["a.py"]
    assert got["transitive_imports"] == [{"via": "b", "module": "c"}]


def test_path_limit_is_checked_before_any_read(api):
    api.store = Recorder()
    assert api.dependency_graph(AGENT, [f"f{i}.py" for i in range(11)]) == {
        "status": "error", "message": "Too many file paths. Please limit to 10 files per call."}
    assert api.store.calls == []


def test_no_paths_answer_before_the_records_are_read(api):
    # The agent's list is loaded once per request, but only a requested path reads it.
    api.store = Recorder(_load_agent_data=None, get_file_imports=[], find_importers=[])
    assert api.dependency_graph(AGENT, []) == {"status": "ok", "results": {}}
    assert api.store.calls == [("_load_agent_data", (AGENT, "file_contexts"), {})]
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        api.dependency_graph(AGENT, ["a.py"])
    assert [c[0] for c in api.store.calls[1:]] == ["_load_agent_data", "get_file_imports", "find_importers"]


def test_ten_paths_given_texts_and_unindexed_files(api, indexed):
    utils = indexed["utils.py"]
    other = os.path.dirname(utils) + "//utils.py"
    paths = [utils, other, utils, "missing.py"] + [f"none{i}.py" for i in range(6)]
    got = api.dependency_graph(AGENT, paths)["results"]
    assert list(got) == [utils, other, "missing.py"] + [f"none{i}.py" for i in range(6)]
    assert got[other]["file_path"] == utils and got[other]["imports"] == got[utils]["imports"]
    missing = got["missing.py"]
    assert (missing["imports"], missing["calls_to"], missing["external_packages"], missing["unused_functions"],
            missing["imported_by"], missing["called_by"]) == ([], [], {}, [], [], [])
    assert missing["graph_summary"] == "missing.py depends on 0 modules and is used by 0 modules"
    assert api.dependency_graph(AGENT, []) == {"status": "ok", "results": {}}


@pytest.mark.parametrize("bad, message", [
    (("a.py",), "Argument 'file_paths' has incorrect type (expected list, got tuple)"),
    (None, "Argument 'file_paths' has incorrect type (expected list, got NoneType)"),
])
def test_file_paths_must_be_a_list(api, bad, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        api.dependency_graph(AGENT, bad)


def test_depth_as_text_is_rejected(api):
    with pytest.raises(TypeError, match="'depth'"):
        api.dependency_graph(AGENT, [], "2")


def test_self_attribute_calls_join_the_chunk_for_the_request(api):
    store_save = "line:3 def keep(self): line:4     self.store.save (x) line:5     self.save(x) self.a.b.c(y)"
    records(api,
            ("store.py", [fn("save", "line:1 def save(x):"), fn("put", "line:2 def put(x): self.q.w(1)", ["z"])]),
            ("svc.py", [fn("keep", store_save, [], line=3), fn("Store.keep", "self.store.get(1)", None, line=9)]))
    got = api.dependency_graph(AGENT, ["svc.py", "store.py"])["results"]
    svc = got["svc.py"]
    assert [(c["target"], c["from"], c["line"]) for c in svc["calls_to"]] == [
        ("store.save", "keep", 3), ("store.get", "Store.keep", 9)]
    assert svc["calls_to"][0]["signature"] == svc["calls_to"][0]["return_used_as"] == ""
    # The call found in "keep" (a chunk holding a calls list) now reaches store.py; the one of the
    # chunk without a calls list stays out of it.  A chunk whose calls list is not empty is not scanned.
    store = got["store.py"]
    assert [(c["caller"], c["caller_file"]) for c in store["called_by"]] == [("keep", "svc.py")]
    assert [c["target"] for c in store["calls_to"]] == ["z"]
    assert [u["function"] for u in store["unused_functions"]] == ["put"]
    # Nothing was saved.
    assert api.store._load_agent_data(AGENT, "file_contexts")[1]["chunks"][0]["calls"] == []


SCAN_ALPHABET = ["self", ".", "s", "elf", "a", "_", "é", "٣", "²", " ", "\t", "\u2003", "(", ")", "x.y", "\n"]


def scan_cases():
    rng = random.Random(7)
    pattern = re.compile(r"self\.(\w+)\.(\w+)\s*\(")
    texts = ["".join(rng.choice(SCAN_ALPHABET) for _ in range(rng.randint(0, 30))) for _ in range(400)]
    texts += ["self.a.b(", "self.store.save (x)", "self.a.b.c(x)", "myself.x.y(", "self.self.a( self.b.c  ("]
    return texts, pattern


def test_attribute_call_scan_matches_host_re(api):
    texts, pattern = scan_cases()
    records(api, *[(f"f{i}.py", [fn("g", t, [])]) for i, t in enumerate(texts)])
    for start in range(0, len(texts), 10):
        paths = [f"f{i}.py" for i in range(start, min(start + 10, len(texts)))]
        got = api.dependency_graph(AGENT, paths)["results"]
        for p in paths:
            want = [f"{a}.{b}" for a, b in pattern.findall(texts[int(p[1:-3])])]
            assert [c["target"] for c in got[p]["calls_to"]] == want, texts[int(p[1:-3])]


# ---------------------------------------------------------------- usage_analysis


def test_usage_of_indexed_file(api, indexed):
    got = api.usage_analysis(AGENT, indexed["utils.py"])
    assert list(got) == ["functions_defined", "functions_used_externally", "functions_unused", "parameters_unused"]
    assert got["functions_defined"] == [{"name": "parse", "line": 5}, {"name": "helper", "line": 9},
                                        {"name": "lonely", "line": 13}]
    assert got["functions_used_externally"] == ["parse", "helper"]
    assert got["functions_unused"] == [{"name": "lonely", "line": 13}]
    assert got["functions_unused"][0] is got["functions_defined"][2]
    # "text" and "unused" only on the definition line; Value used as value; id only inside idx, my_id.
    assert got["parameters_unused"] == [{"function": "parse", "param": "text", "line": 5},
                                        {"function": "parse", "param": "unused", "line": 5},
                                        {"function": "lonely", "param": "id", "line": 13}]

    app = api.usage_analysis(AGENT, indexed["app.py"])
    assert app["functions_used_externally"] == [] and app["functions_unused"] == [{"name": "Store.load", "line": 9}]


def test_usage_of_unindexed_path_and_file_without_functions(api, indexed, tmp_path):
    given = str(tmp_path) + "//src/./nothing.py"
    assert api.usage_analysis(AGENT, given) == {"status": "error", "message": "File not indexed: " + given}
    records(api, ("plain.py", [{"type": "import", "content": "line:1 import os", "calls": [{"target": "x"}]}]))
    assert api.usage_analysis(AGENT, "./plain.py") == {"functions_defined": [], "functions_used_externally": [],
                                                       "functions_unused": [], "parameters_unused": []}


def test_usage_name_rules(api):
    records(api,
            ("utils.py", [fn("parse"), fn("Store.save", calls=["self.save"]), fn("Other.save"), fn("top", calls=["top"]),
                          fn("Box.put"), fn("Box.get", calls=["Box.put"])]),
            ("main.py", [fn("run", calls=["utils.parse", "utils", "utils_x.top", "my_utils.top", "parse"])]),
            ("./utils.py", [fn("dup", calls=["utils.dup_call"])]))
    got = api.usage_analysis(AGENT, "utils.py")
    assert got["functions_used_externally"] == ["parse", "utils"]  # a record of the same path is not "other"
    # self.save marks every name whose last part is save; top calls itself; Box.put by its full name.
    assert got["functions_unused"] == [{"name": "Box.get", "line": 1}]


def test_usage_function_without_name_fails_as_host(api):
    records(api, ("u.py", [{"type": "method", "content": "x"}]))
    with pytest.raises(TypeError, match="argument of type 'NoneType' is not"):
        api.usage_analysis(AGENT, "u.py")


@pytest.mark.parametrize("content, params, line, unused", [
    # one-line function: no marker for the next line, every parameter but self/cls is reported
    ("line:4 def f(self, a, CLS): return a", ["Self", "a", "CLS"], 4, ["a"]),
    # start marker missing: the whole content counts, the definition line included
    ("def f(a, b): line:9 pass", ["a", "b"], 4, []),
    # the markers are plain text: line:1 must not match line:10, nor need a pattern
    ("line:1 def f(a, b): line:10 a line:2 b", ["a", "b"], 1, ["a"]),
    ("line:1 def f(a, b): line:10 b line:2 x", ["a", "b"], 1, ["a", "b"]),
    ("line:7\tdef f(a): line:8\u2003a", ["a"], 7, []),
    ("line:7 def f(a): line:8", ["a"], 7, ["a"]),  # the next marker needs its white space
])
def test_usage_parameter_markers(api, content, params, line, unused):
    records(api, ("m.py", [fn("f", content, line=line, parameters=[{"name": p} for p in params])]))
    got = api.usage_analysis(AGENT, "m.py")["parameters_unused"]
    assert [u["param"] for u in got] == unused


WORD_ALPHABET = ["a", "b", "_", "1", "é", "É", "٣", "²", "½", "ǅ", "\u0301", " ", "-", ".", "(", "*", "İ", "ß", "ﬁ"]


def test_usage_whole_words_match_host_re(api):
    rng = random.Random(11)
    word = lambda k: "".join(rng.choice(WORD_ALPHABET) for _ in range(rng.randint(0, k)))
    cases = [(word(3), word(25)) for _ in range(600)] + [("id", "idx my_id"), ("a", "é a"), ("", ""), ("", "a")]
    chunks = []
    for i, (name, body) in enumerate(cases):
        content = f"line:{i} def f({name}): line:{i + 1} {body}"
        chunks.append(fn(f"f{i}", content, line=i, parameters=[{"name": name}]))
    records(api, ("w.py", chunks))
    got = {u["function"] for u in api.usage_analysis(AGENT, "w.py")["parameters_unused"]}
    for i, (name, body) in enumerate(cases):
        p = name.lower()
        full = f"line:{i} def f({name}): line:{i + 1} {body}".lower()
        start = re.search(rf"line:{i}\s", full)
        nxt = re.search(rf"line:{i + 1}\s", full) if start else None
        body_content = full if not start else (full[nxt.start():] if nxt else "")
        want_unused = p not in ("self", "cls") and not re.search(r"\b" + re.escape(p) + r"\b", body_content)
        assert (f"f{i}" in got) == want_unused, (name, body)


# ---------------------------------------------------------------- circular_dependency_check


def graph_records(api, edges):
    """One record per module, its imports given as dotted names."""
    records(api, *[(f"{m}.py" if "/" in m else f"src/{m}.py",
                     [{"content": " ".join(f"line:1 import {t}" for t in ts), "start_line": 1}]) for m, ts in edges])


@pytest.mark.parametrize("edges, cycles", [
    ([], []),
    ([("a", ["b"]), ("b", ["a"])], [["a", "b", "a"]]),
    ([("a", ["a"])], [["a", "a"]]),
    ([("a", ["b"]), ("b", ["c"]), ("c", ["a"])], [["a", "b", "c", "a"]]),
    ([("a", ["b"]), ("b", ["a", "c"]), ("c", ["b"])], [["a", "b", "a"], ["b", "c", "b"]]),
    ([("a", ["b", "c"]), ("b", ["d"]), ("c", ["d"]), ("d", [])], []),
    # the first dotted part: a.x and a.y are two edges to a, and the cycle they close is reported twice
    ([("a", ["b"]), ("b", ["a.x", "a.y"])], [["a", "b", "a"], ["a", "b", "a"]]),
    ([("a", ["pkg.x", "pkg.y"]), ("pkg", ["a"])], [["a", "pkg", "a"]]),
    # relative imports map to "" and reach no file; outside names are leaves
    ([("a", [".b", "os"]), ("b", ["a"])], []),
    ([("a", ["pkg.b"]), ("b", ["a"])], []),
    # a later record of the same module (another folder) replaces the list and keeps the first place
    ([("a", ["b"]), ("b", ["c"]), ("lib/a", ["c"]), ("c", ["a"])], [["a", "c", "a"]]),
    # the same path twice: the store's import lookup answers from the first record
    ([("a", ["b"]), ("b", ["c"]), ("a", ["c"]), ("c", ["a"])], [["a", "b", "c", "a"]]),
])
def test_cycles(api, edges, cycles):
    graph_records(api, edges)
    got = api.circular_dependency_check(AGENT)
    assert got == {"has_circular_deps": bool(cycles), "cycles_found": cycles, "graph_type": "DCG" if cycles else "DAG",
                   "module_count": len({m.split("/")[-1] for m, _ in edges})}


def test_cycle_through_indexed_files(api, tmp_path):
    # "import a.x" and "from a.y import z" are two entries, one edge to a each; __init__ is its own module
    for name, text in (("a.py", "import b\n"), ("b.py", "import a.x\nfrom a.y import z\n"),
                       ("__init__.py", "from .a import q\n")):
        (tmp_path / name).write_text(text)
        api.index_file(AGENT, str(tmp_path / name))
    assert api.circular_dependency_check(AGENT) == {"has_circular_deps": True,
                                                    "cycles_found": [["a", "b", "a"], ["a", "b", "a"]],
                                                    "graph_type": "DCG", "module_count": 3}


@pytest.mark.fast_paths("scale: a 6,000-module import chain takes the plain steps over 3 minutes")
def test_deep_import_chain_does_not_recurse(api):
    n = 6000
    graph_records(api, [(f"m{i}", [f"m{(i + 1) % n}"]) for i in range(n)])
    got = api.circular_dependency_check(AGENT)
    assert got["module_count"] == n and got["cycles_found"] == [[f"m{i}" for i in range(n)] + ["m0"]]
