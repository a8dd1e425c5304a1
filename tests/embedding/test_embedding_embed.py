import hashlib
import json
import threading
import time

import pytest
from embed_service import vector_for


def values(v):
    return [float(x) for x in v.tolist()]


def rows(stacked):
    return [values(r) if hasattr(r, "tolist") else list(r) for r in stacked]


def approx(expected):
    return pytest.approx(expected, rel=1e-6, abs=1e-7)


def wait_for(predicate, limit=10.0):
    deadline = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < deadline, "the condition was never met"
        time.sleep(0.01)


@pytest.fixture
def rest(make_client, embed_service):
    return make_client(api_url=embed_service.rest_url, dimension=4)


# -- embed and the cache ------------------------------------------------------


def test_second_call_is_a_cache_hit(rest, embed_service, form):
    first = rest.embed("hello")
    assert values(first) == approx(embed_service.unit_vector_for("hello"))
    again = rest.embed("hello")
    assert again is first
    assert len(embed_service.requests) == 1
    assert list(rest._cache) == [rest._get_cache_key("hello")]


def test_without_cache_every_call_asks(make_client, embed_service):
    c = make_client(api_url=embed_service.rest_url, cache_embeddings=False)
    c._cache["other"] = None
    c.embed("hello")
    c.embed("hello")
    assert len(embed_service.requests) == 2
    assert c._cache == {"other": None}


def test_embed_refuses_other_types(rest, embed_service):
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type \\(expected str, got int\\)"):
        rest.embed(5)
    assert rest._cache == {} and embed_service.requests == []


@pytest.mark.parametrize(
    "setup, gradio",
    [
        (lambda s: setattr(s, "status", 503), False),
        (lambda s: setattr(s, "call_reply", "not json"), False),
        (lambda s: setattr(s, "call_reply", {"nothing": 1}), False),
        (lambda s: setattr(s, "poll_reply", "event: complete\n\n"), True),
    ],
    ids=["http-error", "bad-json", "unknown-shape", "gradio-no-vector"],
)
def test_zero_vector_of_a_failed_call_is_not_cached(make_client, embed_service, tmp_path, capsys, setup, gradio):
    url = embed_service.gradio_url if gradio else embed_service.rest_url
    c = make_client(api_url=url, dimension=3, cache_path=str(tmp_path))
    setup(embed_service)
    assert values(c.embed("t")) == [0.0, 0.0, 0.0]
    assert c._cache == {}
    first_round = len(embed_service.requests)
    embed_service.reset()
    # The service is back: the text is asked for again and cached now.
    assert values(c.embed("t")) == approx(embed_service.unit_vector_for("t"))
    assert len(embed_service.requests) == (2 if gradio else 1) and first_round >= 1
    c.save_cache()
    saved = json.loads((tmp_path / "embedding_cache.json").read_text())
    assert saved[c._get_cache_key("t")] == approx(embed_service.unit_vector_for("t"))


def test_an_answer_of_zeros_is_cached(rest, embed_service):
    embed_service.call_reply = [0.0, 0.0]
    assert values(rest.embed("t")) == [0.0, 0.0]
    rest.embed("t")
    assert len(embed_service.requests) == 1


def test_zero_vectors_in_the_file_load_as_they_are(make_client, embed_service, tmp_path):
    key = hashlib.sha256(b"t").hexdigest()[:16]
    (tmp_path / "embedding_cache.json").write_text(json.dumps({key: [0.0, 0.0]}))
    c = make_client(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    assert values(c.embed("t")) == [0.0, 0.0]
    assert embed_service.requests == []


# -- batches ------------------------------------------------------------------


def test_batch_keeps_input_order(rest, embed_service, capsys, form):
    texts = [f"text {i}" for i in range(5)]

    def slow_first(text):  # earlier texts answer later
        time.sleep(0.05 * (5 - int(text.split()[1])))
        return vector_for(text)

    embed_service.call_reply = slow_first
    out = rest.embed_batch(texts)
    assert capsys.readouterr().err == "[Embedding] Batch embedding 5 texts with 10 workers...\n"
    assert rows(out) == [approx(embed_service.unit_vector_for(t)) for t in texts]
    if form == "array":
        assert out.shape == (5, 8) and str(out.dtype) == "float32"
    else:
        assert isinstance(out, list)


@pytest.mark.parametrize("asked, in_flight", [(8, 8), (1000, 64)])
def test_batch_requests_overlap_up_to_the_cap(rest, embed_service, capsys, asked, in_flight):
    gate = threading.Event()
    embed_service.gate = gate
    texts = [f"t{i}" for i in range(100)]
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("out", rest.embed_batch(texts, asked)))
    t.start()
    try:
        wait_for(lambda: len(embed_service.requests) >= in_flight)
        time.sleep(0.2)  # room for a request beyond the cap to show up
        assert len(embed_service.requests) == in_flight
    finally:
        gate.set()
        t.join(30)
    assert rows(result["out"]) == [approx(embed_service.unit_vector_for(x)) for x in texts]
    assert capsys.readouterr().err == f"[Embedding] Batch embedding 100 texts with {asked} workers...\n"


def test_batch_duplicates_are_cache_hits(rest, embed_service):
    out = rest.embed_batch(["a", "b", "a", "a"], max_workers=1)
    assert len(embed_service.requests) == 2
    assert rows(out)[2] == rows(out)[0]


def test_batch_of_nothing(rest, capsys, form):
    assert rest.embed_batch([]) == []
    assert rest.embed_batch([], 0) == []
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(
    "texts, workers, error, message, notice",
    [
        ("abc", 10, TypeError, "Argument 'texts' has incorrect type \\(expected list, got str\\)", False),
        (["a"], "3", TypeError, "Argument 'max_workers' has incorrect type", False),
        (["a"], 0, ValueError, "max_workers must be greater than 0", True),
        (["a"], -2.5, ValueError, "max_workers must be greater than 0", True),
    ],
)
def test_batch_argument_errors(rest, embed_service, capsys, texts, workers, error, message, notice):
    with pytest.raises(error, match=message):
        rest.embed_batch(texts, workers)
    assert embed_service.requests == []
    assert (capsys.readouterr().err != "") == notice


def test_batch_worker_count_is_truncated(rest, capsys):
    rest.embed_batch(["a"], 2.9)
    assert capsys.readouterr().err == "[Embedding] Batch embedding 1 texts with 2 workers...\n"


def test_batch_stops_at_a_bad_element(rest, embed_service):
    with pytest.raises(TypeError, match="Argument 'text' has incorrect type \\(expected str, got int\\)"):
        rest.embed_batch(["a", "b", 7, "c", "d"], max_workers=1)
    assert [r.json()["inputs"] for r in embed_service.requests] == ["a", "b"]
    assert len(rest._cache) == 2


def test_batch_uses_an_overriding_embed(emb, embed_service, capsys):
    class Upper(emb.RemoteEmbeddingClient):
        def embed(self, text):
            return super().embed(text.upper())

    c = Upper(api_url=embed_service.rest_url)
    c.embed_batch(["a", "b"], 2)
    assert sorted(r.json()["inputs"] for r in embed_service.requests) == ["A", "B"]


def test_batch_shares_the_cache_across_threads(make_client, embed_service, tmp_path):
    c = make_client(api_url=embed_service.rest_url, cache_path=str(tmp_path))
    texts = [f"t{i}" for i in range(250)]
    c.embed_batch(texts, 16)
    assert len(c._cache) == 250
    saved = json.loads((tmp_path / "embedding_cache.json").read_text())
    assert len(saved) == 200  # the save at 200 entries; the last 50 wait for the next save
    assert len(embed_service.requests) == 250


# -- similarity ---------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([0.6, 0.8], [0.6, 0.8], 1.0),
        ([0.6, 0.8], [-0.6, -0.8], -1.0),
        ([1.0, 0.0], [0.0, 2.0], 0.0),
        ([3.0, 4.0], [0.0, 0.0], 0.0),
        ([0.0, 0.0], [3.0, 4.0], 0.0),
        ([1.0, 2.0, 2.0], [2.0, 1.0, 2.0], 8 / 9),
    ],
)
def test_cosine_similarity(emb, rest, form, a, b, expected):
    r = rest.cosine_similarity(emb.create_vector(a), emb.create_vector(b))
    assert type(r) is float and r == pytest.approx(expected, abs=1e-6)


def test_batch_cosine_similarity(emb, rest, form):
    v = emb.create_vector
    assert rest.batch_cosine_similarity(v([1.0, 0.0]), []) == []
    docs = [v([1.0, 0.0]), v([0.0, 0.0]), v([-2.0, 0.0])]
    assert rest.batch_cosine_similarity(v([0.0, 0.0]), docs) == [0.0, 0.0, 0.0]
    assert rest.batch_cosine_similarity(v([3.0, 0.0]), docs) == pytest.approx([1.0, 0.0, -1.0])
    with pytest.raises(TypeError, match="Argument 'doc_vecs' has incorrect type"):
        rest.batch_cosine_similarity(v([1.0]), (v([1.0]),))



BATCH_IN_CHILD = r"""
import json, os, sys
from brivane_mcp.kelmora import embedding

class Local(embedding.RemoteEmbeddingClient):
    def embed(self, text):
        return [float(len(text)), float(ord(text[-1]))]

c = Local(api_url="http://127.0.0.1:9/none", cache_embeddings=False)
out = c.embed_batch([f"text {i}" for i in range(40)], max_workers=8)
print(json.dumps([[float(x) for x in r] for r in out]))
"""


@pytest.mark.parametrize("fail_at", ["1", "3"])
def test_batch_with_no_thread_to_spare_embeds_every_text(tmp_path, fail_at):
    # No worker can start (or only the first two): the calling thread embeds
    # what the missing workers would have.
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), HOME=str(tmp_path))

    def run(extra):
        r = subprocess.run([sys.executable, "-c", BATCH_IN_CHILD], env=dict(env, **extra), cwd=tmp_path,
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    want = [[float(len(f"text {i}")), float(ord(str(i)[-1]))] for i in range(40)]
    assert run({}) == want
    assert run({"BRIVANE_TEST_THREAD_FAIL_AT": fail_at}) == want
