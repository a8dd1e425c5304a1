"""The loopback service's "words" mode (the main job's and the examples' stand-in
vectors): the cosine of two answers follows the words their texts share."""

import pytest

from brivane_mcp.kelmora.embedding import RemoteEmbeddingClient
from embed_service import EmbedService, word_features


@pytest.fixture(scope="module")
def word_service():
    with EmbedService(mode="words") as svc:
        yield svc


@pytest.mark.parametrize("text,features", [
    ("JSONDecoder.raw_decode(s)", ["jsondecod", "json", "decod", "raw", "decod"]),
    ("The user's favourite strings", ["user", "favourit", "string"]),
    ("escaped escapes escape", ["escap", "escap", "escap"]),
    ("a I of the", []),
])
def test_features_are_words_and_identifier_parts(text, features):
    assert word_features(text) == features


def cosine_similarity(a, b):
    return sum(x * y for x, y in zip(a, b))


def test_cosine_follows_shared_words(word_service, tmp_path):
    client = RemoteEmbeddingClient(api_url=word_service.rest_url, cache_path=str(tmp_path))
    query = client.embed("what theme does the user like")
    near = client.embed("Elvary prefers using dark mode theme in applications")
    far = client.embed("Elvary mentioned that her favorite color is blue")
    assert len(query) == word_service.dim == 768 == client.dimension
    assert abs(sum(x * x for x in near) - 1.0) < 1e-5
    assert cosine_similarity(query, near) > 0.2
    assert cosine_similarity(query, far) == pytest.approx(0.0, abs=1e-6)
    # A text without a single word still gets a unit vector, not zeros.
    assert abs(sum(x * x for x in client.embed("?!")) - 1.0) < 1e-5


def test_mode_survives_reset_and_the_tests_keep_hash_vectors(word_service, embed_service):
    before = word_service.vector_for("parse a file")
    word_service.reset()
    assert word_service.vector_for("parse a file") == before
    assert embed_service.dim == 8 and embed_service.mode == "hash"
    with pytest.raises(ValueError):
        EmbedService(mode="meaning")
