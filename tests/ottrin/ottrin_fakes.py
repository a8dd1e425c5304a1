"""Stand-ins for the builder's components, recording what they are asked."""


class FakeVectors:
    """A vector store that keeps vectors in memory and records its calls."""

    def __init__(self, embedding_client=None, stored=None):
        self.embedding_client = embedding_client
        self.stored = dict(stored or {})
        self.calls = []

    def get_vector(self, agent_id, hash_id):
        self.calls.append(("get_vector", agent_id, hash_id))
        return self.stored.get(hash_id)

    def add_vector_raw(self, agent_id, hash_id, vector):
        self.calls.append(("add_vector_raw", agent_id, hash_id, vector))
        self.stored[hash_id] = list(vector)


class FakeStore:
    """A store that records its calls and answers with a receipt."""

    def __init__(self, receipt="receipt"):
        self.calls = []
        self.receipt = receipt

    def cache_chunk(self, chunk_data):
        self.calls.append(("cache_chunk", chunk_data))

    def store_file_chunks(self, **kwargs):
        self.calls.append(("store_file_chunks", kwargs))
        if self.receipt == "receipt":
            return {"file_path": kwargs["file_path"], "message": f"File chunks stored. Count: {len(kwargs['chunks'])}"}
        return self.receipt


class FakeClient:
    """An embedding client whose batch answers are chosen by the test."""

    def __init__(self, answer=None):
        self.batches = []
        self.answer = answer

    def embed_batch(self, texts):
        self.batches.append(list(texts))
        if isinstance(self.answer, BaseException):
            raise self.answer
        if callable(self.answer):
            return self.answer(texts)
        return [[float(i + 1), 0.5] for i in range(len(texts))]
