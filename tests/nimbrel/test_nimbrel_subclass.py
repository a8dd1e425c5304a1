"""A subclass defined in another module (here, this test module) still logs
through this module's `logger` and gets its client from this module's
`get_embedding_client`."""

import pytest

from brivane_mcp.kelmora_coding import nimbrel as _nimbrel

LOAD = "[Nimbrel] Failed to load vectors: "


class Sub(_nimbrel.Nimbrel):
    pass


def test_subclass_in_another_module_uses_this_modules_names(nm, root, monkeypatch, make_client, logs, vfile):
    shared = make_client()
    monkeypatch.setattr(nm, "get_embedding_client", lambda **kw: shared)
    assert Sub(str(root)).embedding_client is shared

    s = Sub(str(root), make_client(error=RuntimeError("service down")))
    assert s.add_vector("a", "h", "text") is None
    assert logs() == [("ERROR", "[Nimbrel] Failed to add vector for h: service down")]

    vfile().parent.mkdir(parents=True)
    vfile().write_bytes(b"not json")
    assert s._load_vectors("a") == {}
    assert logs()[-1] == ("ERROR", LOAD + "Expecting value: line 1 column 1 (char 0)")


@pytest.mark.parametrize("name", ["_get_agent_path", "_get_vectors_path"])
def test_a_path_replacement_that_calls_the_stores_own_is_called_once(nm, root, make_client, vfile, name):
    calls = []

    def path(self, agent_id):
        calls.append(agent_id)
        return getattr(super(Replaced, self), name)(agent_id)

    Replaced = type("Replaced", (nm.Nimbrel,), {name: path})
    s = Replaced(str(root), make_client())
    s.add_vector_raw("a", "h", [1.0])
    assert s.get_vector("a", "h") == [1.0] and vfile().is_file()
    assert calls and set(calls) == {"a"}
