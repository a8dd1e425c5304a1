"""Every request has an overall deadline of `timeout` seconds, however slowly bytes keep coming."""

import time

import pytest


def values(v):
    return [float(x) for x in v.tolist()]


@pytest.mark.parametrize("protocol", ["rest", "gradio"])
def test_trickling_reply_ends_at_the_deadline(make_client, embed_service, capsys, protocol):
    # One byte every 0.3 s: the wait for data is never longer than `timeout`,
    # but the whole reply would take many seconds.
    url = embed_service.rest_url if protocol == "rest" else embed_service.gradio_url
    c = make_client(api_url=url, timeout=1, dimension=3)
    embed_service.trickle = 0.3
    start = time.monotonic()
    assert values(c._call_api("x")) == [0.0] * 3
    elapsed = time.monotonic() - start
    assert capsys.readouterr().err.splitlines()[-1] == "[Embedding] API request failed: timed out"
    assert elapsed < 5, elapsed  # about 1 s; the reply alone would need more than 6 s
    assert len(embed_service.requests) == 1


def test_batch_workers_are_not_held_by_a_trickling_service(make_client, embed_service, capsys):
    c = make_client(api_url=embed_service.rest_url, timeout=1, dimension=3)
    embed_service.trickle = 0.3
    start = time.monotonic()
    out = c.embed_batch(["a", "b", "c"], max_workers=3)
    assert [values(v) for v in out] == [[0.0] * 3] * 3
    assert time.monotonic() - start < 5
    assert c._cache == {}


def test_slow_but_timely_reply_is_read(make_client, embed_service, form):
    c = make_client(api_url=embed_service.rest_url, timeout=10)
    embed_service.trickle = 0.002
    assert len(values(c._call_api("x"))) == 8
