"""Construction, module attributes, agent paths and argument checks."""
import inspect
import logging
import pathlib

import pytest


def test_module_attributes(nm, emb):
    assert nm.logger is logging.getLogger("brivane_mcp.kelmora_coding.nimbrel")
    assert nm.logger.level == logging.NOTSET and not nm.logger.handlers
    assert nm.RemoteEmbeddingClient is emb.RemoteEmbeddingClient
    assert nm.get_embedding_client is emb.get_embedding_client


def test_constructor_sets_attributes_in_order_and_creates_nothing(nm, tmp_path, monkeypatch, tree, client):
    monkeypatch.chdir(tmp_path)
    s = nm.Nimbrel("./x/./y/../z", client)
    assert list(vars(s)) == ["root_path", "_lock", "_vector_cache", "embedding_client"]
    assert s.root_path == pathlib.Path(tmp_path / "x" / "y" / ".." / "z")  # "." dropped, ".." kept
    assert isinstance(s.root_path, pathlib.Path)
    assert s._vector_cache == {} and s.embedding_client is client
    assert type(s._lock).__name__ == "RLock"
    monkeypatch.chdir("/")  # a later change of directory does not move the store
    assert s._get_vectors_path("a") == tmp_path / "x" / "y" / ".." / "z" / "agents" / "a" / "vectors.json"
    assert tree(tmp_path) == []


def test_default_root(nm, tmp_path, monkeypatch, client):
    monkeypatch.chdir(tmp_path)
    assert nm.Nimbrel(embedding_client=client).root_path == tmp_path / ".kelmora_coding"


@pytest.mark.parametrize("given", [None, 0, "", []])
def test_client_from_the_shared_function_unless_it_tests_true(nm, tmp_path, monkeypatch, given, tree):
    calls = []
    shared = object()
    monkeypatch.setattr(nm, "get_embedding_client", lambda **kw: calls.append(kw) or shared)
    s = nm.Nimbrel(str(tmp_path / "r"), given)
    assert s.embedding_client is shared
    assert calls == [{"cache_path": str(tmp_path / "r" / ".embedding_cache")}]
    assert tree(tmp_path) == []


def test_given_client_skips_the_shared_function(nm, tmp_path, monkeypatch, client):
    monkeypatch.setattr(nm, "get_embedding_client", lambda **kw: pytest.fail("called"))
    assert nm.Nimbrel(str(tmp_path), client).embedding_client is client


def test_shared_client_gets_the_cache_folder(nm, emb, tmp_path, monkeypatch, capsys, embed_service):
    monkeypatch.setattr(emb, "_embedding_client_singleton", None)
    monkeypatch.setenv("REMOTE_EMBEDDING_URL", embed_service.rest_url)
    s = nm.Nimbrel(str(tmp_path / "r"))
    assert s.embedding_client is emb._embedding_client_singleton
    assert s.embedding_client._cache_path == tmp_path / "r" / ".embedding_cache"
    assert nm.Nimbrel(str(tmp_path / "other")).embedding_client is s.embedding_client
    capsys.readouterr()


SAFE_IDS = [
    ("agent-1_x", "agent-1_x"),
    ("a/b\\c", "a_b_c"),
    ("..", "__"),
    ("a b.c:d", "a_b_c_d"),
    ("e\u0301", "e_"),             # a combining mark is no letter
    ("Ωmega٣\u00b2\u2167", "Ωmega٣\u00b2\u2167"),  # letters and numbers of any script stay
    ("日本語", "日本語"),
    ("\x00\n\t", "___"),
    ("\ud800x", "_x"),            # a lone surrogate
    ("😀", "_"),
]


@pytest.mark.parametrize("agent,safe", SAFE_IDS)
def test_safe_id_one_for_one(store, root, agent, safe):
    assert store._get_agent_path(agent) == root / "agents" / safe
    assert store._get_vectors_path(agent) == root / "agents" / safe / "vectors.json"


def test_safe_id_names_the_written_folder(store, root):
    store.add_vector_raw("../x", "h", [1.0])
    assert (root / "agents" / "___x" / "vectors.json").is_file()


OPS = [
    ("_get_agent_path", ()),
    ("_get_vectors_path", ()),
    ("_load_vectors", ()),
    ("_save_vectors", ({},)),
    ("add_vector", ("h", "t")),
    ("add_vector_raw", ("h", [1.0])),
    ("_store_vectors_bulk", ([("h", [1.0])],)),
    ("get_vector", ("h",)),
    ("get_vectors_batch", (["h"],)),
    ("delete_vector", ("h",)),
    ("delete_vectors", (["h"],)),
    ("clear_vectors", ()),
    ("get_stats", ()),
]


@pytest.mark.parametrize("op,rest", OPS)
def test_empty_agent_id_is_refused(store, root, op, rest, tree, client):
    with pytest.raises(ValueError, match="agent_id"):
        getattr(store, op)("", *rest)
    assert tree(root) == [] and client.texts == []


class Text(str):
    pass


@pytest.mark.parametrize("op,args,name,expected,got", [
    ("add_vector", (1, "h", "t"), "agent_id", "str", "int"),
    ("add_vector", ("a", None, "t"), "hash_id", "str", "NoneType"),
    ("add_vector", ("a", "h", b"t"), "text", "str", "bytes"),
    ("add_vector_raw", ("a", "h", (1.0,)), "vector", "list", "tuple"),
    ("add_vector_raw", (Text("a"), "h", [1.0]), "agent_id", "str", "Text"),
    ("get_vector", ("a", 5), "hash_id", "str", "int"),
    ("get_vectors_batch", ("a", ("h",)), "hash_ids", "list", "tuple"),
    ("delete_vectors", ("a", None), "hash_ids", "list", "NoneType"),
    ("delete_vector", ("a", ["h"]), "hash_id", "str", "list"),
    ("_save_vectors", ("a", []), "vectors", "dict", "list"),
    ("clear_vectors", (None,), "agent_id", "str", "NoneType"),
    ("get_stats", (3.5,), "agent_id", "str", "float"),
    ("_store_vectors_bulk", ("a", {}), "items", "list", "dict"),
    ("_store_vectors_bulk", ("a", [(1, [1.0])]), "hash_id", "str", "int"),
])
def test_argument_types(store, root, tree, op, args, name, expected, got):
    msg = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError) as info:
        getattr(store, op)(*args)
    assert str(info.value) == msg
    assert tree(root) == []


def test_root_path_type(nm, client):
    with pytest.raises(TypeError, match=r"Argument 'root_path' has incorrect type \(expected str, got PosixPath\)"):
        nm.Nimbrel(pathlib.Path("x"), client)
    with pytest.raises(ValueError, match="null"):
        nm.Nimbrel("a\0b", client)


def test_keywords_and_help(nm, store):
    assert store.get_stats(agent_id="a") == {"agent_id": "a", "vector_count": 0, "dimension": 0}
    assert nm.Nimbrel._to_list(vector=(1, 2)) == [1, 2]
    assert inspect.signature(nm.Nimbrel.add_vector).format(quote_annotation_strings=False).startswith("(self, agent_id: str, hash_id: str, text: str)")
    assert inspect.signature(nm.Nimbrel.__init__).format(quote_annotation_strings=False).startswith(
        "(self, root_path: str = './.kelmora_coding', embedding_client=None)")
    assert nm.Nimbrel.add_vector.__doc__.startswith("Embed text and store its vector")
