"""Helpers of the self-check tests: a recording fake store and the expected lines."""

from client_env import CLIENT_VARIABLES  # noqa: F401  (used by the tests that start a child process)

AGENT = "test-vector-agent"
RULE = "=" * 60

SAMPLES = [
    ("User's name is Elvary", "The user introduced themselves as Elvary", ["name", "Elvary", "introduction"],
     "personal information"),
    ("User likes Python programming", "Elvary expressed that she enjoys programming in Python",
     ["Python", "programming", "preferences"], "technical preferences"),
    ("User's favorite color is blue", "Elvary mentioned that her favorite color is blue",
     ["color", "blue", "favorite", "preferences"], "personal preferences"),
    ("User works at Hollivex", "Elvary works as a software engineer at Hollivex company",
     ["work", "Hollivex", "software engineer", "job"], "employment"),
    ("User prefers dark mode", "Elvary prefers using dark mode theme in applications",
     ["dark mode", "theme", "preferences", "UI"], "UI preferences"),
]
KEYWORD_QUERIES = ["Python programming", "What is Elvary's favorite color?", "dark mode preferences",
                   "Where does Elvary work?"]
HYBRID_QUERIES = ["user's programming language preference", "personal details about the user",
                  "what theme does the user like", "employment information"]


def banner(title):
    return ["\n" + RULE, title, RULE]


def printed(lines):
    """What print() writes for these lines."""
    return "".join(line + "\n" for line in lines)


class FakeStore:
    """A memory store that records every call as (name, args, [(keyword, value), ...])
    and answers from tables: `ids` (returned by add_memory, in turn), `keyword` and
    `hybrid` ({query: hits, or an exception to raise}) and `stats` (a value or an
    exception).  Positional and keyword arguments are taken exactly as the
    script must pass them."""

    root_path = "/scratch/store"
    enable_vectors = True

    def __init__(self, *, ids=(), keyword=None, hybrid=None, stats=None):
        self.calls = []
        self.ids = list(ids)
        self.keyword = keyword or {}
        self.hybrid = hybrid or {}
        self.stats = stats

    def as_class(self):
        """A stand-in for the store class whose construction records its keywords and gives this store."""

        def construct(**kwargs):
            self.calls.append(("LocalWendrel", (), list(kwargs.items())))
            return self

        return construct

    @staticmethod
    def _answer(value):
        if isinstance(value, BaseException):
            raise value
        return value

    def add_memory(self, **kwargs):
        self.calls.append(("add_memory", (), list(kwargs.items())))
        return self.ids.pop(0) if self.ids else "00000000-0000-4000-8000-000000000000"

    def search_memory(self, agent_id, query, /, *, top_k):
        self.calls.append(("search_memory", (agent_id, query), [("top_k", top_k)]))
        return self._answer(self.keyword.get(query, []))

    def hybrid_search_memory(self, agent_id, query, /, *, top_k):
        self.calls.append(("hybrid_search_memory", (agent_id, query), [("top_k", top_k)]))
        return self._answer(self.hybrid.get(query, []))

    def get_vector_stats(self, agent_id, /):
        self.calls.append(("get_vector_stats", (agent_id,), []))
        return self._answer(self.stats)
