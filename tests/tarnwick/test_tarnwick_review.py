"""The folder view over stores and records that are not the coding store's own lists."""

import pytest


class SequenceStore:
    """A store whose lists come back as tuples (any sequence must do)."""

    root_path = "/nonexistent"

    def __init__(self, contexts=(), sessions=()):
        self.lists = {"file_contexts": tuple(contexts), "coding_sessions": tuple(sessions)}

    def _load_agent_data(self, agent_id, which):
        return self.lists[which]


def test_listings_accept_any_sequence_from_the_store(tarnwick):
    sessions = [{"session_id": f"s{i:02d}"} for i in range(25)]
    view = tarnwick.Tarnwick(SequenceStore([{"id": "12345678-x", "file_name": "a.py", "language": "py"}], sessions))
    assert [n["path"] for n in view.list_dir("a", "sessions")] == [f"sessions/s{i:02d}.json" for i in range(5, 25)]
    assert view.list_dir("a", "files") == [{"name": "py (1)", "path": "files/py", "type": "directory"}]
    assert view.read_file("a", "sessions/s07.json")["content"] == '{\n  "session_id": "s07"\n}'


@pytest.mark.parametrize("session_id,error", [
    (12345, "'int' object is not subscriptable"),
    (None, "'NoneType' object is not subscriptable"),
])
def test_a_session_id_that_cannot_be_cut_fails_as_the_host_does(tw, seed, session_id, error):
    seed("a", [{"session_id": session_id}], "coding_sessions")
    with pytest.raises(TypeError, match=f"^{error}$"):
        tw.list_dir("a", "sessions")


class Growing(dict):
    """A record whose first look-up appends more records to the list being converted."""

    def __init__(self, target, extra, **kw):
        super().__init__(**kw)
        self.target, self.extra = target, extra

    def get(self, key, default=None):
        if self.extra:
            self.target.extend(self.extra)
            self.extra = []
        return super().get(key, default)


def test_records_added_while_converting_are_listed_like_the_host(tw):
    contexts = []
    extra = [{"id": f"{i:08d}", "file_name": f"f{i}.py"} for i in range(1000)]
    contexts.append(Growing(contexts, extra, id="first-id", file_name="a.py"))
    nodes = tw._contexts_to_nodes(contexts, "files/py")
    assert len(nodes) == 1001
    assert nodes[0] == {"name": "a.py", "path": "files/py/first-id_a.py", "type": "file"}
    assert nodes[-1] == {"name": "f999.py", "path": "files/py/00000999_f999.py", "type": "file"}


class Text(str):
    pass


class AnswerStore:
    def __init__(self, answer):
        self.answer = answer

    def store_file_context(self, **kw):
        return self.answer


@pytest.mark.parametrize("context_id,error", [
    ("abc", None),
    (None, None),
    (Text("abc"), "Expected str, got Text"),
    (b"abc", "Expected str, got bytes"),
])
def test_written_context_id_must_be_exactly_text(tarnwick, context_id, error):
    view = tarnwick.Tarnwick(AnswerStore({"context_id": context_id}))
    if error is None:
        assert view.write_file("a", "files/py/a.py", "x") == context_id
    else:
        with pytest.raises(TypeError, match=f"^{error}$"):
            view.write_file("a", "files/py/a.py", "x")
