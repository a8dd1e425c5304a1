"""Keyword search: scores, text rules, ordering and slicing."""

import random

import pytest

from yarbow_util import STOPWORDS, ref_keyword


def test_stopwords(yb):
    assert len(yb.STOPWORDS) == 111 and yb.STOPWORDS == STOPWORDS
    assert yb.LocalYarbow.STOPWORDS == yb.STOPWORDS


def test_worked_example(store):
    entry = {"id": "m1", "lossless_restatement": "User prefers strong coffee in the morning",
             "keywords": ["coffee", "morning"], "topic": "preferences", "importance": 0.8}
    hits = store.keyword_search("Coffee preferences", [entry])
    assert hits == [{**entry, "keyword_score": 2.88}]
    assert list(hits[0]) == ["id", "lossless_restatement", "keywords", "topic", "importance", "keyword_score"]
    assert "keyword_score" not in entry and hits[0] is not entry



def test_a_map_with_its_own_get_is_read_through_it(store):
    # A dict subclass answers through its own `get`, as the host's entry.get does.
    class Entry(dict):
        def get(self, key, default=None):
            return "User prefers strong coffee" if key == "lossless_restatement" else super().get(key, default)

    entry = Entry(id="m1", lossless_restatement="nothing here", topic="preferences")
    [hit] = store.keyword_search("coffee", [entry])
    assert hit["keyword_score"] > 0

def one(store, query, **entry):
    hits = store.keyword_search(query, [entry])
    return hits[0]["keyword_score"] if hits else None


@pytest.mark.parametrize("query,entry,score", [
    # Found only in keywords, topic or persons: never collected.
    ("coffee", {"content": "tea", "keywords": ["coffee"], "topic": "coffee", "persons": ["coffee"]}, None),
    # An empty keyword is found in every word: 0.6 for each.
    ("tea cup", {"content": "tea cup", "keywords": [""]}, round((2.0 + 0.45 + 0.6 + 0.45 + 0.6) * 1.5 * 1.5, 3)),
    # Punctuation stays on the word.
    ("coffee?", {"content": "coffee"}, None),
    # A repeated word counts twice (phrase "tea tea" is not in the text).
    ("tea tea", {"content": "tea"}, round((0.45 + 0.45) * 1.5 * 1.5, 3)),
    # Only stop words: their words of three or more characters.
    ("what about", {"content": "what about it"}, round((2.0 + 0.5 + 0.55) * 1.5 * 1.5, 3)),
    ("is it an ox", {"content": "is it an ox"}, None),
    # Keyword in word, word in keyword, topic, person (each once per word).
    ("coffees", {"content": "coffees", "keywords": ["coffee", "coffees"], "persons": ["coffees", "x coffees"],
                 "topic": "coffees!"}, round((0.65 + 0.6 + 0.4 + 0.5) * 1.5 * 1.5, 3)),
    # Content when the restatement tests false; null lists; integer importance.
    ("tea", {"lossless_restatement": "", "content": "Tea", "keywords": None, "persons": None, "importance": 1},
     round(0.45 * 1.5 * 2, 3)),
    # Under 0.3 is not collected.
    ("tea", {"content": "tea", "importance": -0.6}, None),
    # Unicode lower-casing: İ becomes two code points, a final sigma, a no-break space splits.
    ("İstanbul", {"content": "i̇stanbul"}, round((0.3 + 0.05 * 9) * 1.5 * 1.5, 3)),
    ("ΟΔΟΣ", {"content": "μια οδος"}, round((0.3 + 0.05 * 4) * 1.5 * 1.5, 3)),
    # ... and the phrase is found: 7.3125 is a tie, rounded to the even digit.
    ("morning\u00a0coffee", {"content": "coffee morning coffee"}, 7.312),
    ("日本語テキスト", {"content": "これは日本語テキストです"}, round((0.3 + 0.05 * 7) * 1.5 * 1.5, 3)),
    ("\U0001F600\U0001F600\U0001F600", {"content": "x\U0001F600\U0001F600\U0001F600"}, round(0.45 * 1.5 * 1.5, 3)),
])
def test_score_table(store, query, entry, score):
    assert one(store, query, **entry) == score
    assert store.keyword_search(query, [entry]) == ref_keyword(query, [entry])


@pytest.mark.parametrize("importance", [0.4822222222222222, 0.4814814814814815, 1.9644444444444444,
                                        0.7422222222222222, 0.0007407407407407])
def test_rounding_near_halfway(store, importance):
    entry = {"content": "abc", "importance": importance}
    raw = 0.675 * (1 + importance)
    assert one(store, "abc", **entry) == round(raw, 3)


def test_stable_order_and_slicing(store):
    mem = [{"id": f"m{i}", "content": "tea" if i % 2 else "tea cup"} for i in range(6)]
    hits = store.keyword_search("tea cup", mem, top_k=10)
    assert [h["id"] for h in hits] == ["m0", "m2", "m4", "m1", "m3", "m5"]
    for k, want in [(0, 0), (2, 2), (2.7, 2), (True, 1), (-1, 5), (-10, 0), (10 ** 30, 6)]:
        assert [h["id"] for h in store.keyword_search("tea cup", mem, top_k=k)] == [h["id"] for h in hits][:int(k)]
        assert len(store.keyword_search("tea cup", mem, top_k=k)) == want


def test_against_the_rule_written_in_python(store):
    rng = random.Random(5)
    vocab = ["coffee", "tea", "morning", "Straße", "STRASSE", "ΣΟΦΙΑ", "İzmir", "naïve", "日本", "the", "what",
             "about", "a", "ok", "x-y", "coffee?", "\U0001F600x", "likes", "user", "Mørk", "ǅemal"]
    spaces = [" ", "  ", "\t", "\u00a0", "\u2003", "\n", "\x1c", "\u3000"]

    def text(n):
        return "".join(rng.choice(vocab) + rng.choice(spaces) for _ in range(n))

    mem = []
    for i in range(300):
        e = {"id": f"m{i}", "content": text(rng.randint(0, 12))}
        if rng.random() < 0.5:
            e["lossless_restatement"] = text(rng.randint(0, 6))
        if rng.random() < 0.6:
            e["keywords"] = [rng.choice(vocab).lower() for _ in range(rng.randint(0, 3))]
        if rng.random() < 0.4:
            e["topic"] = rng.choice(vocab)
        if rng.random() < 0.4:
            e["persons"] = [rng.choice(vocab) for _ in range(rng.randint(0, 2))]
        if rng.random() < 0.7:
            e["importance"] = rng.choice([rng.random(), 0, 1, 0.5, rng.uniform(-1, 3)])
        mem.append(e)
    for _ in range(60):
        q = text(rng.randint(1, 4))
        k = rng.choice([5, 20, 300, -3, 0])
        assert store.keyword_search(q, mem, top_k=k) == ref_keyword(q, mem, top_k=k), q


@pytest.mark.parametrize("entry,error", [
    ({"content": 5}, AttributeError),
    ({"content": "tea", "topic": None}, AttributeError),
    ({"content": "tea", "keywords": "tea"}, TypeError),
    ({"content": "tea", "persons": [1]}, AttributeError),
    ({"content": "tea", "importance": None}, TypeError),
    ("not a map", AttributeError),
])
def test_entries_of_the_wrong_shape_fail(store, entry, error):
    with pytest.raises(error):
        store.keyword_search("tea", [entry])


def test_argument_kinds(store):
    with pytest.raises(TypeError, match="Argument 'query'"):
        store.keyword_search(None, [])
    with pytest.raises(TypeError, match="Argument 'memories'"):
        store.keyword_search("q", ({},))
    with pytest.raises(TypeError, match="Argument 'top_k'"):
        store.keyword_search("q", [], top_k="5")
    assert store.keyword_search("tea", []) == [] and store.keyword_search("tea", [], 3) == []
