"""Hybrid chunk scoring with small fakes: exact scores, cosine rules, filters, order, errors."""

import logging
import math
import random
import threading

import pytest

import corpus
from quembly_fakes import FakeClient, FakeStore, FakeVectors
from quembly_reference import Reference

# Three words that match nothing: intent "concept", so `alpha` is the vector weight.
NOTHING = "zzz yyy xxx"


def run(q, query, top_k=100, alpha=0.55, **kw):
    return q._hybrid_search_chunks("a", query, top_k, alpha, **kw)


def scores(hits):
    return [h["score"] for h in hits]


@pytest.mark.parametrize("vec,score", [
    ([1.0, 0.0], 1.0),
    ([1.0], 1.0),                 # dot over the shorter length
    ([3.0, 4.0], 0.6),
    ([1.0, 0.0, 5.0], 0.196),     # each norm over its whole vector
    ([-1.0, 0.0], None),          # a negative cosine counts 0
    ([0.0, 0.0], None),           # zero norm read as 1.0, dot 0
    ([float("nan"), 1.0], None),  # NaN is not greater than 0
    (["a", 1.0], None),           # an ordinary error counts 0, silently
    ([1, 0], 1.0),                # integers, by the host's arithmetic
    ([], None),
    (5, None),
    ([1e-200, 0.0], None),       # its squares vanish: norm 1.0, cosine 1e-200
])
def test_cosine_rules(make, warnings_of, vec, score):
    q, ref = make([{"file_path": "f.py", "chunks": [{"hash_id": "h", "name": ""}]}], {"h": vec})
    got = run(q, NOTHING, alpha=1.0)
    assert scores(got) == ([] if score is None else [score])
    assert got == run(ref, NOTHING, alpha=1.0)
    assert warnings_of == []


@pytest.mark.parametrize("qvec,score", [
    ([2, 0], 0.6),                    # integer query vector
    ((1.0, 0.0), 0.6),                # any sequence
    ([0.0, 0.0], None),               # a failed embedding (zeros): no vector score, no warning
    ([1.0, 0.0, 0.0, 0.0, 9.0], 0.066),
])
def test_query_vector_forms(make, warnings_of, qvec, score):
    q, ref = make([{"file_path": "f.py", "chunks": [{"hash_id": "h"}]}], {"h": [3.0, 4.0]}, FakeClient(qvec))
    assert scores(run(q, NOTHING, alpha=1.0)) == ([] if score is None else [score])
    assert run(q, NOTHING, alpha=1.0) == run(ref, NOTHING, alpha=1.0)
    assert warnings_of == []


def test_query_vector_tolist(make):
    class Vec:
        def tolist(self):
            return [3.0, 4.0]

    class Client:
        def embed(self, text):
            return Vec()

    q, _ = make([{"file_path": "f.py", "chunks": [{"hash_id": "h"}]}], {"h": [3.0, 4.0]}, Client())
    assert scores(run(q, NOTHING, alpha=1.0)) == [1.0]


def test_vector_key_is_hash_then_embedding_id(make):
    chunks = [{"hash_id": "", "embedding_id": "e"}, {"embedding_id": "e"}, {"hash_id": "h", "embedding_id": "e"},
              {"hash_id": "missing"}, {}]
    q, _ = make([{"file_path": "f.py", "chunks": chunks}], {"e": [1.0, 0.0], "h": [3.0, 4.0]})
    assert scores(run(q, NOTHING, alpha=1.0)) == [1.0, 1.0, 0.6]


def test_embedding_failure_warns_once_and_scores_by_keywords(make, warnings_of):
    client = FakeClient(error=RuntimeError("service\ndown"))
    q, _ = make([{"file_path": "f.py", "chunks": [{"hash_id": "h", "type": "Class"}] * 3}], {"h": [1.0]}, client)
    # type boost 0.2 alone, intent "symbol": 0.2 * (1 - 0.35)
    assert scores(run(q, "classes\r\n\x1b[2J")) == [0.13] * 3
    assert client.texts == ["classes\r\n\x1b[2J"]
    assert [(r.levelno, r.getMessage()) for r in warnings_of] == [
        (logging.WARNING, "Embedding generation failed for query 'classes\\r\\n\\x1b[2J': service\\ndown")]
    assert warnings_of[0].name == "brivane_mcp.kelmora_coding.quembly"


@pytest.mark.parametrize("client", [None, object(), FakeClient(error=KeyError("k"))])
def test_missing_client_or_embed_is_an_embedding_failure(make, warnings_of, client):
    q, _ = make([{"file_path": "f.py", "chunks": [{"type": "method"}]}])
    q.embedding_client = client
    assert scores(run(q, "methods")) == [0.13]
    assert len(warnings_of) == 1 and warnings_of[0].getMessage().startswith(
        "Embedding generation failed for query 'methods': ")


def test_interruptions_are_not_caught(make):
    q, _ = make([], client=FakeClient(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        run(q, "x")


# The keyword score, one boost at a time (no vectors; the intent weight as noted).
@pytest.mark.parametrize("query,chunk,kw,score", [
    ("classes", {"type": "Class"}, {}, 0.13),                       # type word, symbol
    ("list the classes", {"type": "class"}, {}, 0.11),               # intent broad: 0.2 * 0.55
    ("show methods", {"type": "method"}, {}, 0.13),
    ("show methods", {}, {}, None),                                  # no type: no boost
    ("service", {"name": "UserService"}, {}, 0.26),                  # inside the name, not a part
    ("ser", {"name": "UserService.get_user"}, {}, 0.26),             # too short for the parent
    ("servic", {"name": "UserService.get_user"}, {}, 0.455),         # 0.4 + parent 0.3
    ("zzz", {"content": "GET /API/Users/list"}, {"route_tokens": ["API/Users"]}, 0.429),  # 0.6 + 2 * 0.03
    ("user zzz", {"name": "get_user_by_id"}, {}, round((0.7 / (2 + math.log(2)) + 0.5) * 0.65, 3)),
    ("getusername zzz", {"name": "getUserName"}, {}, 0.65),          # 0.8 + base, capped at 1.0
    ("line 45", {"start_line": 40, "end_line": 50}, {}, 0.9),
    ("line 45", {"start_line": 40, "end_line": 100}, {}, 0.633),
    ("line 45", {"start_line": 50, "end_line": 60}, {}, 0.3),
    ("line 45", {"start_line": 56, "end_line": 70}, {}, None),
    ("line 45", {"start_line": 0, "end_line": 0}, {}, None),
    ("line 45", {"start_line": 50, "end_line": 40}, {}, 0.3),
    ("line 45", {"start_line": 45}, {}, 0.3),
    ("the a of", {"name": "the", "content": "the a of", "type": "class"}, {}, None),  # stop words only
])
def test_keyword_and_line_scores(make, query, chunk, kw, score):
    q, ref = make([{"file_path": "f.py", "chunks": [chunk]}], client=FakeClient(error=ValueError("off")))
    got = run(q, query, **kw)
    assert scores(got) == ([] if score is None else [score])
    assert got == run(ref, query, **kw)


# A non-ASCII name is decomposed lower-cased, like an ASCII one: its camel-case
# humps are gone by then, so only the letter runs of the lowered text are parts.
@pytest.mark.parametrize("name,query,score", [
    ("\u00c9t\u00e9UserName", "user", 0.26),       # inside the lowered name, not a part
    ("\u00c9t\u00e9UserName", "username", 0.65),   # a letter run of "\u00e9t\u00e9username"
    ("\u212aelvinUser", "user", 0.26),              # KELVIN SIGN lowers to ASCII "k"
    ("\u212aelvinUser", "elvin", 0.26),
])
def test_non_ascii_names_are_decomposed_lower_cased(make, name, query, score):
    chunks = [{"name": name}, {"name": "other"}]
    q, ref = make([{"file_path": "f.py", "chunks": chunks}], client=FakeClient(error=ValueError("off")))
    got = run(q, query)
    assert scores(got) == [score]
    assert got == run(ref, query)


def test_idf_and_expansion_credit(make):
    # 4 candidates; "cache" in 2 bags, "decorator" in 1: the first chunk's overlap
    # is {cache, ttl}, ttl coming from the expansion of "cache".
    chunks = [{"keywords": ["cache", "ttl"]}, {"keywords": ["Cache"]}, {"keywords": ["decorator"]},
              {"keywords": ["other"]}]
    q, ref = make([{"file_path": "f.py", "chunks": chunks}], client=FakeClient(error=ValueError()))
    base = (math.log(5 / 3) + 1) / (math.log(5 / 3) + math.log(5 / 2) + 2) * 0.7 + 0.3 * 0.1
    got = run(q, "cache decorator", alpha=0.0)
    (first,) = [h for h in got if h["chunk"]["keywords"] == ["cache", "ttl"]]
    assert first["score"] == round(base * 0.65, 3) == 0.22
    assert got == run(ref, "cache decorator", alpha=0.0)


def test_document_frequency_counts_keywords_whole_but_overlap_splits_them(make):
    # "user" is only a compound part of a keyword: it counts in the overlap but not
    # in the document frequency, so its idf stays that of a term found nowhere.
    chunks = [{"keywords": ["getUser"]}, {"keywords": ["x"]}]
    q, ref = make([{"file_path": "f.py", "chunks": chunks}], client=FakeClient(error=ValueError()))
    got = run(q, "user zzz", alpha=0.0)
    assert scores(got) == [round(0.7 / 2 * 0.65, 3)]
    assert got == run(ref, "user zzz", alpha=0.0)


def test_word_pair_boost(make):
    chunks = [{"summary": "x rate limit"}, {"summary": "x rate  limit"}]
    q, ref = make([{"file_path": "f.py", "chunks": chunks}], client=FakeClient(error=ValueError()))
    got = run(q, "rate limit middleware", alpha=0.0)
    assert abs(got[0]["score"] - got[1]["score"] - 0.25) < 0.0015
    assert got == run(ref, "rate limit middleware", alpha=0.0)


def test_threshold_rounding_order_and_cut(make):
    def unit(c):
        return [c, math.sqrt(1 - c * c)]

    chunks = [{"hash_id": k, "name": k} for k in "abcdef"]
    vectors = {"a": unit(0.0621), "b": unit(0.0624), "c": unit(0.0626), "d": [1.0, 0.0], "e": [-1.0, 0.0],
               "f": unit(0.0622)}
    q, ref = make([{"file_path": "f.py", "chunks": chunks[:3]}, {"file_path": "g.py", "chunks": chunks[3:]}],
                  vectors)
    # alpha 1.0: the score is the cosine; equal rounded scores keep candidate order
    got = run(q, NOTHING, alpha=1.0)
    assert [(h["chunk"]["name"], h["score"]) for h in got] == [
        ("d", 1.0), ("c", 0.063), ("a", 0.062), ("b", 0.062), ("f", 0.062)]
    assert got == run(ref, NOTHING, alpha=1.0)
    assert [h["chunk"]["name"] for h in run(q, NOTHING, -1, alpha=1.0)] == ["d", "c", "a", "b"]
    assert run(q, NOTHING, 0, alpha=1.0) == [] and run(q, NOTHING, -99, alpha=1.0) == []
    assert len(run(q, NOTHING, 2.9, alpha=1.0)) == 2 and len(run(q, NOTHING, True, alpha=1.0)) == 1
    assert len(run(q, NOTHING, 10 ** 30, alpha=1.0)) == 5
    # exactly 0.01 is not returned; 0.0625 rounds to 0.062 (ties to even)
    assert scores(run(q, NOTHING, alpha=0.01)) == []
    assert scores(run(q, NOTHING, alpha=0.0625))[:1] == [0.062]


def test_scores_above_one_and_hit_shape(make):
    chunk = {"hash_id": "h", "embedding_id": "e", "name": "line", "calls": [{"target": "f"}], "vector": [1],
             "token_count": 3, "language": "python", "summary": "s", "content": "line:45 x", "start_line": 45,
             "end_line": 45, "type": "function"}
    q, _ = make([{"file_path": "src/./a.py", "chunks": [chunk]}], {"h": [1.0, 0.0]})
    (hit,) = run(q, "line 45")
    assert list(hit) == ["file_path", "chunk", "score"]
    assert hit["file_path"] == "src/./a.py" and 1.0 < hit["score"] <= 1.9
    assert list(hit["chunk"]) == ["name", "calls", "summary", "content", "start_line", "end_line", "type"]
    assert hit["chunk"]["calls"] is chunk["calls"] and hit["chunk"] is not chunk and "vector" in chunk


@pytest.mark.parametrize("paths,kw,admitted", [
    (["src/auth.py", "src/oauth.py", "lib/x.py"], {"file_filter": "auth.py"}, ["src/auth.py", "src/oauth.py"]),
    (["src/auth.py", "lib/x.py"], {"file_filter": "lib/auth.py"}, ["src/auth.py"]),
    (["src/auth.py"], {"file_filter": "SRC/Auth.py"}, ["src/auth.py"]),
    (["src/auth.py"], {"file_filter": "src\\auth.py"}, ["src/auth.py"]),
    (["src/auth.py", "b.py"], {"file_filter": ""}, ["src/auth.py", "b.py"]),
    (["src/a.py", "/abs/src/a.py", "SRC/a.py"], {"file_paths_filter": ["src/./a.py"]}, ["src/a.py"]),
    (["src/./a.py", "/abs/src/a.py"], {"file_paths_filter": ["src/a.py"]}, ["src/./a.py"]),
    (["src/a.py", "b.py"], {"file_paths_filter": []}, ["src/a.py", "b.py"]),
    (["src/a.py", "src/auth.py", "lib/auth.py"], {"file_paths_filter": ["src/auth.py", "lib/auth.py"],
                                                  "file_filter": "lib"}, ["lib/auth.py"]),
    (["src/a.py", "lib/b.py"], {"file_filter": "lib/"}, ["src/a.py", "lib/b.py"]),  # base name "" is in every name
])
def test_file_filters(make, paths, kw, admitted):
    q, ref = make([{"file_path": p, "chunks": [{"hash_id": "h"}]} for p in paths], {"h": [1.0, 0.0]})
    got = run(q, NOTHING, alpha=1.0, **kw)
    assert [h["file_path"] for h in got] == admitted
    assert got == run(ref, NOTHING, alpha=1.0, **kw)


def test_no_contexts_still_embeds_first(make):
    q, _ = make([])
    assert run(q, "anything") == []
    assert q.embedding_client.texts == ["anything"]
    assert q.store.calls == [("a", "file_contexts")] and q.yarbow.calls == ["a"]


def test_missing_record_keys_read_as_defaults(make):
    q, ref = make([{}, {"file_path": "x.py"}, {"chunks": [{"hash_id": "h"}]}], {"h": [1.0, 0.0]})
    got = run(q, NOTHING, alpha=1.0)
    assert got == [{"file_path": "", "chunk": {}, "score": 1.0}] == run(ref, NOTHING, alpha=1.0)


@pytest.mark.parametrize("args,message", [
    ((1, "q", 5, 0.5), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    (("a", None, 5, 0.5), "Argument 'query' has incorrect type (expected str, got NoneType)"),
    (("a", "q", None, 0.5), "Argument 'top_k' has incorrect type (expected int, got NoneType)"),
    (("a", "q", "5", 0.5), "Argument 'top_k' has incorrect type (expected int, got str)"),
    (("a", "q", 5, "x"), "Argument 'alpha' has incorrect type (expected float, got str)"),
    (("a", "q", 5, 0.5, 1), "Argument 'file_filter' has incorrect type (expected str, got int)"),
    (("a", "q", 5, 0.5, None, ("x",)), "Argument 'route_tokens' has incorrect type (expected list, got tuple)"),
    (("a", "q", 5, 0.5, None, None, False, "p"),
     "Argument 'file_paths_filter' has incorrect type (expected list, got str)"),
])
def test_argument_errors_come_before_any_work(make, args, message):
    q, _ = make([{"file_path": "f.py", "chunks": [{}]}])
    with pytest.raises(TypeError) as e:
        q._hybrid_search_chunks(*args)
    assert str(e.value) == message
    assert q.embedding_client.texts == [] and q.store.calls == []


def test_a_chunk_that_is_no_map_fails_naming_it(make):
    q, _ = make([{"file_path": "f.py", "chunks": [{}, ["not", "a", "map"]]}])
    with pytest.raises(TypeError, match=r"^Argument 'chunk' has incorrect type \(expected dict, got list\)$"):
        run(q, "x")


@pytest.mark.parametrize("contexts,error", [
    ([["not a map"]], "'list' object has no attribute 'get'"),
    ([{"chunks": [{"name": None}]}], "'NoneType' object has no attribute 'lower'"),
    ([{"chunks": [{"keywords": [1]}]}], "'int' object has no attribute 'lower'"),
    ([{"chunks": [{"keywords": None}]}], "'NoneType' object is not iterable"),
    ([{"chunks": [{"type": 3}]}], "'int' object has no attribute 'lower'"),
    ([{"chunks": [{"summary": b"x"}]}], "cannot use a string pattern"),
    ([{"chunks": [{"start_line": "10"}]}], "unsupported operand"),
    ([{"file_path": 5, "chunks": [{}]}], "'int' object has no attribute 'lower'"),
])
def test_bad_records_fail_like_the_host(make, contexts, error):
    q, ref = make(contexts)
    kw = {"file_filter": "f"} if contexts[0].__class__ is dict and contexts[0].get("file_path") == 5 else {}
    with pytest.raises(Exception) as mine:
        run(q, "line 12 x", **kw)
    with pytest.raises(Exception) as host:
        run(ref, "line 12 x", **kw)
    assert type(mine.value) is type(host.value) and error in str(mine.value)


def test_store_failures_propagate(make):
    q, _ = make()

    class Broken:
        def _load_agent_data(self, agent_id, data_type):
            raise ValueError("damaged file_contexts.json")

    q.store = Broken()
    with pytest.raises(ValueError, match="damaged"):
        run(q, "x")


def test_differential_on_generated_corpora(make):
    for seed in range(250):
        rng = random.Random(seed)
        vectors = corpus.vectors(rng)
        if seed % 5 == 0:  # vectors the host reads by its own arithmetic
            vectors["h1"] = [1, 2, 3, 4, 5, 6, 7, 8]
            vectors["h2"] = [0.5, float("inf"), 1.0]
            vectors["h3"] = [1.0, None]
        client = FakeClient([rng.uniform(-1, 1) for _ in range(8)] if seed % 7 else [1, 0, 2, 0, 0, 0, 0, 1])
        q, ref = make(corpus.contexts(rng), vectors, client)
        for _ in range(4):
            query = corpus.query(rng)
            kw = dict(file_filter=rng.choice([None, "auth.py", "lib/auth.py", "SRC/Auth.py", ""]),
                      route_tokens=rng.choice([None, [], ["api/users"], ["API/Users", "the/a", "///"]]),
                      file_paths_filter=rng.choice([None, [], ["src/a.py"], ["src/auth.py", "lib/cache.py"]]))
            top_k, alpha = rng.choice([5, 0, -2, 100]), rng.choice([0.55, 0.0, 1.0, 3.0])
            assert run(q, query, top_k, alpha, **kw) == run(ref, query, top_k, alpha, **kw), (seed, query, kw)


def test_replaced_operations_are_called_through_the_instance(quembly):
    rng = random.Random(7)
    contexts = corpus.contexts(rng)

    class Mine(quembly.Quembly):
        @staticmethod
        def _decompose_compound(token):
            return {token.upper(), "service"}

        @staticmethod
        def _get_chunk_text_bag(chunk):
            return {"user", "token"}

        @staticmethod
        def _detect_query_intent(query):
            return "other"

    class Ref(Reference):
        _decompose_compound = staticmethod(Mine._decompose_compound)
        _get_chunk_text_bag = staticmethod(Mine._get_chunk_text_bag)
        _detect_query_intent = staticmethod(Mine._detect_query_intent)

    store, vec = FakeStore({"a": contexts}), FakeVectors({"a": corpus.vectors(rng)}, FakeClient([0.3] * 8))
    mine = Mine(store, vec)
    ref = Ref(store, vec, concept_map=quembly.Quembly.CONCEPT_MAP, synonym_map=quembly.Quembly.SYNONYM_MAP)
    for query in ("user service token", "getUser auth", "line 45 cache"):
        assert run(mine, query, alpha=0.3) == run(ref, query, alpha=0.3)


def test_searches_while_the_vector_map_changes(make):
    rng = random.Random(3)
    contexts = corpus.contexts(rng, files=10, per_file=30)
    q, _ = make(contexts, corpus.vectors(rng))
    live = q.yarbow.vectors["a"]
    stop = threading.Event()
    errors = []

    def writer():
        i = 0
        while not stop.is_set():
            i += 1
            key = f"h{i % 41}"
            if i % 3:
                live[key] = [float(i % 7), 1.0] * 4
            else:
                live.pop(key, None)
            if i % 50 == 0:
                live.clear()

    def reader():
        try:
            for _ in range(40):
                hits = run(q, "user cache line 45")
                assert all(0.01 < h["score"] <= 1.9 for h in hits)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    w = threading.Thread(target=writer)
    rs = [threading.Thread(target=reader) for _ in range(4)]
    w.start()
    for r in rs:
        r.start()
    for r in rs:
        r.join()
    stop.set()
    w.join()
    assert errors == []
