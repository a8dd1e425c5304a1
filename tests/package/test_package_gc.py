"""Classes that keep Python objects in their C++ side take part in the cyclic
garbage collector: a reference cycle through an instance is freed once dropped."""

import gc
import importlib
import weakref

import pytest


def mod(path):
    return importlib.import_module(f"brivane_mcp.{path}")


class Holder:
    """A plain object that can be referred to weakly."""


def through(obj, set_field, holder):
    """Close the cycle obj -> holder -> obj through a C++ field of obj."""
    set_field(obj, holder)
    holder.back = obj


def through_dict(obj, holder):
    """Close a cycle through the instance dict: obj.hook is one of obj's own bound
    methods; holder hangs from obj and is freed with it."""
    obj.hook = obj.__sizeof__
    obj.tag = holder


def tarnwick(tmp, h):
    t = mod("kelmora_coding.tarnwick").Tarnwick(h)
    h.view = t


def lomber(tmp, h):
    v = mod("kelmora.lomber").LocalLomber(h)
    h.view = v


def ottrin(tmp, h):
    o = mod("kelmora_coding.ottrin").Ottrin(h, Holder(), Holder())
    h.builder = o


def embedding_client(tmp, h):
    c = mod("kelmora.embedding").RemoteEmbeddingClient(
        api_url="http://127.0.0.1:9/embed", cache_path=str(tmp / "cache.json"))
    c._cache["k"] = h
    h.client = c


def python_vector(tmp, h):
    v = mod("kelmora.embedding").PythonVector([1.0])
    through(v, lambda o, x: setattr(o, "data", x), h)


def memory_dag(tmp, h):
    d = mod("kelmora.marvish").MemoryDAG(str(tmp / "dag"))
    d.index = [h]
    h.dag = d


def flow_node(tmp, h):
    n = mod("kelmora_coding.fennock").FlowNode("function", "def f(): pass", 1)
    through(n, lambda o, v: setattr(o, "content", v), h)


def context_tree_builder(tmp, h):
    b = mod("kelmora_coding.fennock").ContextTreeBuilder()
    b.node_map["x"] = h
    h.builder = b


def drosk_store(tmp, h):
    through_dict(mod("kelmora_coding.drosk").CodingContextStore(str(tmp / "drosk")), h)


def nimbrel_store(tmp, h):
    s = mod("kelmora_coding.nimbrel").Nimbrel(str(tmp / "nimbrel"), embedding_client=Holder())
    through_dict(s, h)


def nimbrel_cached_map(tmp, h):
    s = mod("kelmora_coding.nimbrel").Nimbrel(str(tmp / "nimbrel"), embedding_client=Holder())
    s._save_vectors("agent", {"c": [1.0, 2.0]})  # the map is now both cached and held by the C++ side
    (m,) = s._vector_cache.values()
    m["x"] = h
    h.store = s


def yarbow_store(tmp, h):
    y = mod("kelmora.yarbow").LocalYarbow(str(tmp / "yarbow"), embedding_client=Holder())
    through_dict(y, h)


def yarbow_cached_map(tmp, h):
    y = mod("kelmora.yarbow").LocalYarbow(str(tmp / "yarbow"), embedding_client=Holder())
    y._save_vectors("agent", {"e": [1.0, 2.0]})  # the map is now both cached and held by the C++ side
    (m,) = y._vector_cache.values()
    m["x"] = h
    h.store = y


CASES = [tarnwick, lomber, ottrin, embedding_client, python_vector, memory_dag, flow_node,
         context_tree_builder, drosk_store, nimbrel_store, nimbrel_cached_map, yarbow_store,
         yarbow_cached_map]


@pytest.mark.parametrize("build", CASES, ids=[c.__name__ for c in CASES])
def test_cycle_through_instance_is_collected(build, tmp_path):
    h = Holder()
    build(tmp_path, h)
    ref = weakref.ref(h)
    del h
    gc.collect()
    assert ref() is None


# One instance of every class, each with a bound method of its own kept on it
# (an attribute, a dict and a partial): the collector follows bound methods, so
# dropping the instance frees it.
def _store(tmp):
    return mod("kelmora_coding.drosk").CodingContextStore(str(tmp / "drosk"))


def _vectors(tmp):
    return mod("kelmora_coding.nimbrel").Nimbrel(str(tmp / "nimbrel"), embedding_client=Holder())


INSTANCES = {
    "Ottrin": lambda tmp: mod("kelmora_coding.ottrin").Ottrin(Holder(), Holder(), Holder()),
    "Tarnwick": lambda tmp: mod("kelmora_coding.tarnwick").Tarnwick(_store(tmp)),
    "FlowNode": lambda tmp: mod("kelmora_coding.fennock").FlowNode("function", "def f(): pass", 1),
    "BSTNode": lambda tmp: mod("kelmora_coding.fennock").BSTNode("k", ["v"]),
    "BSTIndex": lambda tmp: mod("kelmora_coding.fennock").BSTIndex(),
    "ContextTreeBuilder": lambda tmp: mod("kelmora_coding.fennock").ContextTreeBuilder(),
    "Nimbrel": _vectors,
    "CodingContextStore": _store,
    "Quembly": lambda tmp: mod("kelmora_coding.quembly").Quembly(_store(tmp), _vectors(tmp), Holder()),
    "Pelvane": lambda tmp: mod("kelmora_coding.pelvane").Pelvane(str(tmp / "pelvane")),
    "Halvick": lambda tmp: mod("kelmora.halvick").Halvick(str(tmp / "halvick")),
    "Brembel": lambda tmp: mod("kelmora.brembel").Brembel(yarbow=Holder()),
    "RemoteEmbeddingClient": lambda tmp: mod("kelmora.embedding").RemoteEmbeddingClient(
        api_url="http://127.0.0.1:9/embed", cache_path=str(tmp / "cache.json")),
    "PythonVector": lambda tmp: mod("kelmora.embedding").PythonVector([1.0]),
    "LocalLomber": lambda tmp: mod("kelmora.lomber").LocalLomber(Holder()),
    "MemoryDAG": lambda tmp: mod("kelmora.marvish").MemoryDAG(str(tmp / "dag")),
    "Marvish": lambda tmp: mod("kelmora.marvish").Marvish(str(tmp / "marvish")),
    "LocalYarbow": lambda tmp: mod("kelmora.yarbow").LocalYarbow(str(tmp / "yarbow"), embedding_client=Holder()),
}


def a_bound_method(obj):
    """One of the class's own methods bound to obj (its constructor when it has no other)."""
    names = [n for n, v in vars(type(obj)).items() if type(v).__name__ in ("nb_method", "function")]
    name = next((n for n in names if not n.startswith("__")), "__init__")
    return getattr(obj, name)


@pytest.mark.parametrize("name", sorted(INSTANCES))
def test_bound_method_kept_on_its_instance_is_collected(name, tmp_path):
    import functools

    obj = INSTANCES[name](tmp_path)
    assert type(obj).__name__ == name
    m = a_bound_method(obj)
    obj.handler = m
    obj.handlers = {"h": m, "l": [m]}
    obj.later = functools.partial(m)
    ref = weakref.ref(obj)
    del obj, m
    gc.collect()
    assert ref() is None


def test_no_instance_is_reported_leaked_at_exit(tmp_path):
    import subprocess
    import sys

    script = (
        "import pathlib, sys\n"
        "sys.path.insert(0, %r)\n"
        "import test_package_gc as t\n"
        "tmp = pathlib.Path(%r)\n"
        "keep = []\n"
        "for name, make in t.INSTANCES.items():\n"
        "    o = make(tmp / name)\n"
        "    o.handler = t.a_bound_method(o)\n"
        "    keep.append(o)\n"
        "del keep, o\n"
    ) % (str(__import__("pathlib").Path(__file__).parent), str(tmp_path))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "leak" not in r.stderr.lower(), r.stderr
