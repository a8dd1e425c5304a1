import socket
import threading
import time
import urllib.error

import pytest
from embed_service import GRADIO_PATH, EmbedService

MiB = 1 << 20


def values(v):
    return [float(x) for x in v.tolist()]


def approx_list(expected, rel=1e-6):
    return pytest.approx(expected, rel=rel, abs=1e-7)


def last_notice(capsys):
    lines = capsys.readouterr().err.splitlines()
    assert lines, "no notice was printed"
    return lines[-1]


@pytest.fixture
def gradio(make_client, embed_service):
    return make_client(api_url=embed_service.gradio_url, api_key="secret-key", dimension=4)


@pytest.fixture
def rest(make_client, embed_service):
    return make_client(api_url=embed_service.rest_url, dimension=4)


# -- the requests on the wire -------------------------------------------------


def test_gradio_requests(gradio, embed_service, form):
    v = gradio._call_api('h\u00e9llo "q" \U0001f600')
    assert values(v) == approx_list(embed_service.unit_vector_for('h\u00e9llo "q" \U0001f600'))
    assert gradio.dimension == 8
    post, get = embed_service.requests
    body = b'{"data": ["h\\u00e9llo \\"q\\" \\ud83d\\ude00"]}'
    assert (post.method, post.path, post.body) == ("POST", GRADIO_PATH, body)
    host = ("Host", f"127.0.0.1:{embed_service.port}")
    auth = [("Content-Type", "application/json"), ("Authorization", "Bearer secret-key")]
    assert post.headers == [host, *auth, ("Content-Length", str(len(body)))]
    assert (get.method, get.path, get.body) == ("GET", GRADIO_PATH + "/ev1", b"")
    assert get.headers == [host, *auth]


def test_rest_request(rest, embed_service, form):
    v = rest._call_api("hi")
    assert values(v) == approx_list(embed_service.unit_vector_for("hi"))
    (post,) = embed_service.requests
    body = b'{"inputs": "hi", "options": {"wait_for_model": true}}'
    assert (post.method, post.path, post.body) == ("POST", "/embed", body)
    assert post.headers == [
        ("Host", f"127.0.0.1:{embed_service.port}"),
        ("Content-Type", "application/json"),
        ("Content-Length", str(len(body))),
    ]


@pytest.mark.parametrize("key_env", [None, ""])
def test_no_authorization_without_a_key(make_client, embed_service, monkeypatch, key_env):
    if key_env is not None:
        monkeypatch.setenv("HF_TOKEN", key_env)
    make_client(api_url=embed_service.gradio_url)._call_api("x")
    assert all(r.header("Authorization") is None for r in embed_service.requests)


def test_requests_run_without_the_gil(rest, embed_service):
    gate = threading.Event()
    embed_service.gate = gate
    results = []
    threads = [threading.Thread(target=lambda t=t: results.append(rest._call_api(t))) for t in "ab"]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 10
        while len(embed_service.requests) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        in_flight = len(embed_service.requests)
    finally:
        gate.set()
        for t in threads:
            t.join()
    assert in_flight == 2
    assert len(results) == 2


# -- replies that carry a vector ----------------------------------------------


@pytest.mark.parametrize(
    "reply",
    [
        [3, 4],
        [[3, 4], [9, 9]],
        {"data": [{"embedding": [3, 4]}]},
        {"data": [{"dense_embedding": [3, 4]}]},
        {"embedding": [3, 4]},
        {"dense_embedding": [3, 4]},
        {"data": "no", "embedding": [3, 4]},
        [3.0, 4],
    ],
)
def test_rest_reply_shapes(rest, embed_service, form, reply):
    embed_service.call_reply = reply
    assert values(rest._call_api("x")) == approx_list([0.6, 0.8])
    assert rest.dimension == 2


@pytest.mark.parametrize(
    "stream",
    [
        "event: complete\ndata: [[3, 4]]",
        "  event:complete  \r\n  data:  [[3, 4]]  \n\n",
        'event: complete\ndata: [{"vector": [3, 4], "other": [1, 0]}]',
        'event: complete\ndata: [{"dense_embedding": [3, 4], "embedding": [1, 0]}]',
        'event: complete\ndata: [{"name": "x", "values": [3, 4]}]',
        "event: complete\ndata: [3, 4]",
        "data: not json\ndata: [[3, 4]]\nevent: complete",
        "data: [[1, 0]]\ndata: [[3, 4]]",
        "data: [[3, 4]]\ndata: []\ndata: [[]]\ndata: [{}]",
    ],
)
def test_event_stream_shapes(gradio, embed_service, form, stream):
    embed_service.poll_reply = stream
    assert values(gradio._call_api("x")) == approx_list([0.6, 0.8])
    assert gradio.dimension == 2
    assert [r.method for r in embed_service.requests] == ["POST", "GET"]


@pytest.mark.parametrize("reply", [[3, 4], {"embedding": [3, 4]}])
def test_gradio_call_answered_directly(gradio, embed_service, reply):
    embed_service.call_reply = reply
    assert values(gradio._call_api("x")) == approx_list([0.6, 0.8])
    assert len(embed_service.requests) == 1


def test_polls_until_the_result_arrives(gradio, embed_service, capsys):
    embed_service.pending_polls = 3
    assert values(gradio._call_api("t")) == approx_list(embed_service.unit_vector_for("t"))
    assert [r.method for r in embed_service.requests] == ["POST"] + ["GET"] * 4
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("event_id, path", [(42, "/42"), ("ev-1.a_B", "/ev-1.a_B")])
def test_event_id_in_poll_url(gradio, embed_service, event_id, path):
    embed_service.event_id = event_id
    gradio._call_api("x")
    assert embed_service.requests[1].path == GRADIO_PATH + path


def test_zero_answer_is_kept_unscaled(rest, embed_service, form):
    embed_service.call_reply = [0, 0, 0]
    assert values(rest._call_api("x")) == [0.0, 0.0, 0.0]
    assert rest.dimension == 3


# -- failures: a notice and a zero vector of the current dimension ----------------


@pytest.mark.parametrize(
    "setup, notice",
    [
        (dict(status=503), "[Embedding] API HTTP error 503: Service Unavailable"),
        (dict(call_reply=b"not json"), "[Embedding] API request failed: Expecting value: line 1 column 1 (char 0)"),
        (dict(call_reply=b""), "[Embedding] API request failed: Expecting value: line 1 column 1 (char 0)"),
        (
            dict(call_reply=b"\xff[1]"),
            "[Embedding] API request failed: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
        ),
        (dict(call_reply=[]), "[Embedding] API request failed: Unknown embedding response format: <class 'list'>"),
        (dict(call_reply={"x": [1]}), "[Embedding] API request failed: Unknown embedding response format: <class 'dict'>"),
        (dict(call_reply=b'"text"'), "[Embedding] API request failed: Unknown embedding response format: <class 'str'>"),
        (dict(call_reply=[{"a": 1}]), "[Embedding] API request failed: Unknown embedding response format: <class 'list'>"),
        (
            dict(call_reply={"embedding": None}),
            "[Embedding] API request failed: Argument 'embedding_list' has incorrect type (expected list, got NoneType)",
        ),
        (dict(call_reply={"embedding": "1,2"}), "[Embedding] API request failed: Expected list, got str"),
    ],
)
def test_rest_failures(rest, embed_service, capsys, form, setup, notice):
    for k, v in setup.items():
        setattr(embed_service, k, v)
    v = rest._call_api("x")
    assert values(v) == [0.0] * 4
    assert last_notice(capsys) == notice
    assert rest.dimension == 4


def test_failure_after_success_uses_the_adopted_dimension(rest, embed_service, capsys):
    rest._call_api("ok")
    embed_service.status = 500
    assert values(rest._call_api("bad")) == [0.0] * 8
    assert last_notice(capsys) == "[Embedding] API HTTP error 500: Internal Server Error"


def test_poll_http_error(gradio, embed_service, capsys):
    embed_service.poll_status = 502
    assert values(gradio._call_api("x")) == [0.0] * 4
    assert last_notice(capsys) == "[Embedding] API HTTP error 502: Bad Gateway"


def test_complete_without_a_vector_stops_polling(gradio, embed_service, capsys):
    embed_service.poll_reply = "event: complete\ndata: null"
    assert values(gradio._call_api("x")) == [0.0] * 4
    assert last_notice(capsys) == "[Embedding] Gradio API timeout waiting for result"
    assert len(embed_service.requests) == 2


def test_never_complete_polls_thirty_times(gradio, embed_service, capsys):
    embed_service.pending_polls = 1000
    assert values(gradio._call_api("x")) == [0.0] * 4
    assert last_notice(capsys) == "[Embedding] Gradio API timeout waiting for result"
    assert [r.method for r in embed_service.requests].count("GET") == 30


def test_error_event_ends_the_call_at_once(gradio, embed_service, capsys):
    embed_service.error_event = True
    assert values(gradio._call_api("x")) == [0.0] * 4
    assert last_notice(capsys) == "[Embedding] API request failed: Gradio API reported an error"
    assert len(embed_service.requests) == 2


def test_error_event_with_a_message(gradio, embed_service, capsys):
    embed_service.poll_reply = 'event: error\ndata: "model overloaded"'
    gradio._call_api("x")
    assert last_notice(capsys) == '[Embedding] API request failed: Gradio API reported an error: "model overloaded"'


def test_connection_refused(make_client, capsys):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    c = make_client(api_url=f"http://127.0.0.1:{port}/embed", dimension=3)
    assert values(c._call_api("x")) == [0.0] * 3
    assert last_notice(capsys).startswith("[Embedding] API URL error: ")


def test_read_timeout(make_client, embed_service, capsys):
    embed_service.delay = 5
    c = make_client(api_url=embed_service.rest_url, timeout=1, dimension=3)
    assert values(c._call_api("x")) == [0.0] * 3
    assert last_notice(capsys) == "[Embedding] API request failed: timed out"


def test_direct_protocol_calls_raise_the_hosts_errors(rest, embed_service):
    embed_service.status = 503
    with pytest.raises(urllib.error.HTTPError) as err:
        rest._call_rest_api("x", {"Content-Type": "application/json"})
    assert (err.value.code, err.value.reason) == (503, "Service Unavailable")
    with pytest.raises(TypeError, match="Argument 'headers' has incorrect type"):
        rest._call_rest_api("x", [("Content-Type", "application/json")])
    with pytest.raises(ValueError, match="Invalid value for header"):
        rest._call_gradio_api("x", {"X-A": "1\r\nX-B: 2"})


def test_call_api_checks_text(rest):
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got bytes\)$"):
        rest._call_api(b"x")


# -- safe forms -------------------------------------------------------------


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/embed", "file:///etc/hostname", "127.0.0.1/embed"])
def test_only_http_and_https(make_client, capsys, url):
    c = make_client(api_url=url, dimension=2)
    assert values(c._call_api("x")) == [0.0, 0.0]
    assert last_notice(capsys).startswith("[Embedding] API URL error: ")


def test_url_cut_short_by_a_nul_is_refused(make_client, embed_service, capsys):
    # Read up to the NUL, this would be the service's own address.
    c = make_client(api_url=embed_service.rest_url + "\x00@192.0.2.1/", api_key="secret-key", dimension=2)
    assert values(c._call_api("x")) == [0.0, 0.0]
    assert last_notice(capsys) == "[Embedding] API URL error: invalid URL"
    assert embed_service.requests == []


def test_key_never_goes_over_plain_http_beyond_loopback(make_client, capsys):
    c = make_client(api_url="http://192.0.2.1/embed", api_key="secret-key", dimension=2)
    assert values(c._call_api("x")) == [0.0, 0.0]
    notice = last_notice(capsys)
    assert notice == (
        "[Embedding] API URL error: refusing to send credentials over plain http to a host other than loopback"
    )


@pytest.mark.parametrize(
    "event_id",
    ["../admin", "a/b", "ev 1", "", "..", "ev?x=1", "\u00e9v", True, 1.5, None, ["ev1"], {"id": "ev1"}],
)
def test_unsafe_event_ids_fail_the_call(gradio, embed_service, capsys, event_id):
    embed_service.call_reply = {"event_id": event_id}
    assert values(gradio._call_api("x")) == [0.0] * 4
    assert last_notice(capsys) == "[Embedding] API request failed: invalid event id in the service's reply"
    assert [r.method for r in embed_service.requests] == ["POST"]


@pytest.mark.parametrize("protocol", ["rest", "poll"])
def test_oversized_reply_fails(make_client, embed_service, capsys, protocol):
    big = b"[" + b"1, " * (16 * MiB // 3) + b"1]"
    assert len(big) > 16 * MiB
    if protocol == "rest":
        c = make_client(api_url=embed_service.rest_url, dimension=2)
        embed_service.call_reply = big
    else:
        c = make_client(api_url=embed_service.gradio_url, dimension=2)
        embed_service.poll_reply = b"data: " + big
    assert values(c._call_api("x")) == [0.0, 0.0]
    assert last_notice(capsys) == "[Embedding] API request failed: reply larger than 16777216 bytes"


def test_reply_of_exactly_the_limit_is_read(rest, embed_service):
    reply = b"[3, 4]"
    embed_service.call_reply = reply + b" " * (16 * MiB - len(reply))
    assert values(rest._call_api("x")) == approx_list([0.6, 0.8])


@pytest.mark.parametrize("length, ok", [(65536, True), (65537, False)])
def test_vector_length_limit(rest, embed_service, capsys, length, ok):
    embed_service.call_reply = [1.0] * length
    v = rest._call_api("x")
    assert len(v) == (length if ok else 4)
    if not ok:
        assert last_notice(capsys) == (
            "[Embedding] API request failed: the service returned an embedding of 65537 numbers, more than 65536"
        )


@pytest.mark.parametrize("reply", [[[]], {"embedding": []}, {"data": [{"embedding": []}]}])
def test_empty_vector_fails_and_keeps_the_dimension(rest, embed_service, capsys, reply):
    embed_service.call_reply = reply
    assert values(rest._call_api("x")) == [0.0] * 4
    assert rest.dimension == 4
    assert last_notice(capsys) == "[Embedding] API request failed: the service returned an empty embedding"


# -- redirects ---------------------------------------------------------------


@pytest.fixture
def other_service():
    with EmbedService() as svc:
        yield svc


@pytest.mark.parametrize("status", [307, 308])
def test_redirect_to_another_origin_drops_the_key(make_client, embed_service, other_service, status):
    embed_service.redirects = {"/embed": (status, other_service.rest_url)}
    c = make_client(api_url=embed_service.rest_url, api_key="secret-key")
    assert values(c._call_api("x")) == approx_list(other_service.unit_vector_for("x"))
    (moved,) = other_service.requests
    assert moved.method == "POST" and moved.header("Authorization") is None
    assert moved.body == b'{"inputs": "x", "options": {"wait_for_model": true}}'


def test_redirect_within_the_origin_keeps_the_key(make_client, embed_service):
    embed_service.redirects = {"/old": (308, "/embed")}
    c = make_client(api_url=embed_service.url("/old"), api_key="secret-key")
    assert values(c._call_api("x")) == approx_list(embed_service.unit_vector_for("x"))
    assert [r.header("Authorization") for r in embed_service.requests] == ["Bearer secret-key"] * 2


def test_see_other_turns_post_into_get(make_client, embed_service, other_service, capsys):
    embed_service.redirects = {"/embed": (303, other_service.rest_url)}
    c = make_client(api_url=embed_service.rest_url, dimension=2)
    c._call_api("x")
    (moved,) = other_service.requests
    assert (moved.method, moved.body) == ("GET", b"")


def test_redirect_loop_ends(make_client, embed_service, capsys):
    embed_service.redirects = {"/embed": (302, "/embed")}
    c = make_client(api_url=embed_service.rest_url, dimension=2)
    assert values(c._call_api("x")) == [0.0, 0.0]
    assert last_notice(capsys) == "[Embedding] API URL error: too many redirects"
    assert len(embed_service.requests) == 11


def test_redirect_to_another_scheme_is_refused(make_client, embed_service, capsys):
    embed_service.redirects = {"/embed": (307, "file:///etc/hostname")}
    c = make_client(api_url=embed_service.rest_url, dimension=2)
    assert values(c._call_api("x")) == [0.0, 0.0]
    assert last_notice(capsys) == "[Embedding] API URL error: unsupported URL scheme 'file'"
