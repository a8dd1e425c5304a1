"""Every request has an overall deadline of `timeout` seconds, however slowly bytes keep coming."""

import time

import pytest


# One byte every 0.3 s of a 300-byte reply: the wait for data is never longer
# than `timeout`, but the whole reply would take 90 s.  A request ends at its
# deadline (about 1 s); the bound below is twenty times that.
TRICKLE = 0.3
LONG_REPLY = b" " * 298 + b"{}"
BOUND = 20


def values(v):
    return [float(x) for x in v.tolist()]


@pytest.mark.parametrize("protocol", ["rest", "gradio"])
def test_trickling_reply_ends_at_the_deadline(make_client, embed_service, capsys, protocol):
    url = embed_service.rest_url if protocol == "rest" else embed_service.gradio_url
    c = make_client(api_url=url, timeout=1, dimension=3)
    embed_service.trickle, embed_service.call_reply = TRICKLE, LONG_REPLY
    start = time.monotonic()
    assert values(c._call_api("x")) == [0.0] * 3
    elapsed = time.monotonic() - start
    assert capsys.readouterr().err.splitlines()[-1] == "[Embedding] API request failed: timed out"
    assert elapsed < BOUND, elapsed
    assert len(embed_service.requests) == 1


def test_batch_workers_are_not_held_by_a_trickling_service(make_client, embed_service, capsys):
    c = make_client(api_url=embed_service.rest_url, timeout=1, dimension=3)
    embed_service.trickle, embed_service.call_reply = TRICKLE, LONG_REPLY
    start = time.monotonic()
    out = c.embed_batch(["a", "b", "c"], max_workers=3)
    assert [values(v) for v in out] == [[0.0] * 3] * 3
    assert time.monotonic() - start < BOUND
    assert c._cache == {}


def test_slow_but_timely_reply_is_read(make_client, embed_service, form):
    c = make_client(api_url=embed_service.rest_url, timeout=10)
    embed_service.trickle = 0.002
    assert len(values(c._call_api("x"))) == 8
