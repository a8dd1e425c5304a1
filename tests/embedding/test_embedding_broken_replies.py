"""Replies that parse but hold no usable vector are failed calls."""

import math

import pytest

GRADIO_DATA = "event: complete\ndata: {}\n\n"


def values(v):
    return [float(x) for x in v.tolist()]


@pytest.fixture
def client(make_client, embed_service):
    return make_client(api_url=embed_service.rest_url, dimension=4)


NOT_FINITE = "the service returned an embedding holding NaN or an infinite number"
NOT_FLAT = "the service returned an embedding that is not one flat list of numbers"


@pytest.mark.parametrize("reply, message", [
    (b"[1.0, NaN, 0.5]", NOT_FINITE),
    (b"[Infinity, 1.0]", NOT_FINITE),
    (b"[0.5, -Infinity]", NOT_FINITE),
    (b"[1e999, 1.0]", NOT_FINITE),
    (b'{"embedding": [1.0, NaN]}', NOT_FINITE),
    (b"[[[1.0, 2.0]]]", NOT_FLAT),
    (b'{"embedding": [[1.0, 2.0], [3.0, 4.0]]}', NOT_FLAT),
    (b'{"data": [{"embedding": [[1.0]]}]}', NOT_FLAT),
])
def test_broken_reply_is_a_failed_call(client, embed_service, capsys, form, reply, message):
    embed_service.call_reply = reply
    v = client.embed("text")
    assert values(v) == [0.0] * 4
    assert capsys.readouterr().err.splitlines()[-1] == "[Embedding] API request failed: " + message
    assert client.dimension == 4 and dict(client._cache) == {}
    # Asked again (nothing was cached), and a good answer then counts as usual.
    embed_service.call_reply = None
    assert len(values(client.embed("text"))) == 8 and client.dimension == 8
    assert len(embed_service.requests) == 2


def test_broken_vector_in_an_event_stream(make_client, embed_service, capsys, form):
    c = make_client(api_url=embed_service.gradio_url, dimension=4)
    embed_service.poll_reply = GRADIO_DATA.format("[[NaN, 1.0, 2.0]]")
    assert values(c._call_api("x")) == [0.0] * 4
    assert capsys.readouterr().err.splitlines()[-1] == "[Embedding] API request failed: " + NOT_FINITE
    assert c.dimension == 4


def test_numbers_that_are_booleans_stay_numbers(client, embed_service, form):
    embed_service.call_reply = b"[true, false, 1.0]"
    assert values(client.embed("x")) == pytest.approx([1 / math.sqrt(2), 0.0, 1 / math.sqrt(2)])
    assert client.dimension == 3


def test_finalize_refuses_what_the_service_should_not_send(client, form):
    with pytest.raises(ValueError, match="NaN"):
        client._finalize_embedding([0.5, float("nan")])
    with pytest.raises(ValueError, match="flat"):
        client._finalize_embedding([[1.0, 2.0]])
    assert client.dimension == 4
