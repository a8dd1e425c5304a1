"""Small stand-ins for the store, the vector store and the embedding client."""


class FakeStore:
    """The coding context store's read used by the retriever."""

    def __init__(self, contexts=None):
        self.contexts = {} if contexts is None else contexts
        self.calls = []

    def _load_agent_data(self, agent_id, data_type):
        self.calls.append((agent_id, data_type))
        return list(self.contexts.get(agent_id, []))


class FakeVectors:
    """The coding vector store's map and client."""

    def __init__(self, vectors=None, embedding_client=None):
        self.vectors = {} if vectors is None else vectors
        self.embedding_client = embedding_client
        self.calls = []

    def _load_vectors(self, agent_id):
        self.calls.append(agent_id)
        return self.vectors.get(agent_id, {})


class FakeClient:
    """Returns a fixed vector, or raises `error`."""

    def __init__(self, vector=None, error=None):
        self.vector = [1.0, 0.0] if vector is None else vector
        self.error = error
        self.texts = []

    def embed(self, text):
        self.texts.append(text)
        if self.error is not None:
            raise self.error
        return list(self.vector)
