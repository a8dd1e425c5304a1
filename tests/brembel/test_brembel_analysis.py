"""Query analysis: words, persons, keywords, stop words and time phrases."""

from datetime import datetime, timedelta

import pytest

from brembel_ref import STOPWORDS, RefRetriever


def analysis_without_clock(qa):
    """The analysis with the time filter reduced to its type."""
    out = dict(qa)
    if qa["time_filter"] is not None:
        out["time_filter"] = qa["time_filter"]["type"]
    return out


def test_example_query(retriever):
    before = datetime.now()
    qa = retriever._analyze_query("Did Orla mention the Lisbon trip yesterday?")
    after = datetime.now()
    assert list(qa) == ["keywords", "persons", "time_filter", "entities", "complexity", "original_query"]
    assert qa["keywords"] == ["orla", "mention", "lisbon", "trip", "yesterday?"]
    assert qa["persons"] == ["Orla", "Lisbon"]
    tf = qa["time_filter"]
    assert list(tf) == ["type", "start", "end"] and tf["type"] == "yesterday"
    end = datetime.fromisoformat(tf["end"])
    assert before <= end <= after
    assert datetime.fromisoformat(tf["start"]) == end - timedelta(days=1)
    assert qa["entities"] == [] and qa["original_query"] == "Did Orla mention the Lisbon trip yesterday?"
    # 6 words, 5 keywords, 2 persons, a time filter, no question word ("did"), no conjunction.
    assert qa["complexity"] == 0.3 + 0.2 + 0.2 + 0.1


@pytest.mark.parametrize(
    "query,persons",
    [
        ("The What Tell Show I A Meeting with Orla", ["Meeting", "Orla"]),
        ("(Orla \"Orla Orla, Orla's", ["Orla,", "Orla's"]),
        ("Orla met Orla and ORLA", ["Orla", "Orla", "ORLA"]),
        # Title-case letters are not upper case; other scripts' capitals are.
        ("\u01c5emal \u01c4emal \u03a9mega \u00c9lise \u0130zmir", ["\u01c4emal", "\u03a9mega", "\u00c9lise", "\u0130zmir"]),
        # Digits, punctuation and uncased scripts never start a person.
        ("1st 42 \u6771\u4eac -Orla", []),
        # A stop word in capitals is still a stop word; "Why?" is not the stop word "why".
        ("WHERE THE Why?", ["Why?"]),
        ("", []),
        (" \t\n\u00a0\u2028 ", []),
    ],
)
def test_persons(retriever, query, persons):
    assert retriever._analyze_query(query)["persons"] == persons


@pytest.mark.parametrize(
    "query,keywords",
    [
        ("Coffee? why? is it ok", ["coffee?", "why?"]),
        ("tea tea ab abc", ["tea", "tea", "abc"]),
        ("remember what the user said about budgets", ["said", "budgets"]),
        ("ONE\u00a0two\u2003three\x1cfour", ["one", "two", "three", "four"]),
        ("", []),
    ],
)
def test_keywords(retriever, query, keywords):
    assert retriever._analyze_query(query)["keywords"] == keywords


@pytest.mark.parametrize(
    "query,kind",
    [
        ("what happened today", "today"),
        ("todays plan", None),
        ("yesterday's notes", "yesterday"),
        ("notes from LAST   WEEK", "last_week"),
        ("last\tweek", "last_week"),
        ("last\n month", "last_month"),
        ("This Week", "this_week"),
        ("this month", "this_month"),
        ("recent", "recent"),
        ("recently", "recent"),
        ("recentness", None),
        ("lastweek", None),
        # Table order decides, not the order in the query.
        ("recently and last month", "last_month"),
        ("yesterday and today", "today"),
        ("this week or last week", "last_week"),
        # The host's case folding: KELVIN SIGN and LONG S fold to k and s.
        ("last wee\u212a", "last_week"),
        ("thi\u017f month", "this_month"),
        ("", None),
    ],
)
def test_time_phrases(retriever, query, kind):
    tf = retriever._extract_time_filter(query)
    ref = RefRetriever(None, None)._extract_time_filter(query)
    assert (tf and tf["type"]) == kind == (ref and ref["type"])


@pytest.mark.parametrize(
    "query,days",
    [("today", 0), ("yesterday", 1), ("last week", 7), ("this week", 7), ("last month", 30), ("this month", 30),
     ("recently", 7)],
)
def test_time_window_against_the_clock(retriever, query, days):
    before = datetime.now()
    tf = retriever._extract_time_filter(query)
    after = datetime.now()
    start, end = datetime.fromisoformat(tf["start"]), datetime.fromisoformat(tf["end"])
    assert before <= end <= after
    assert end - start == timedelta(days=days)
    for text in (tf["start"], tf["end"]):
        # Local time without zone, written as isoformat() writes it.
        parsed = datetime.fromisoformat(text)
        assert parsed.tzinfo is None and parsed.isoformat() == text
        assert not text.endswith(".000000")


def test_stopwords_are_a_new_set_of_103(retriever):
    a = retriever._get_stopwords()
    assert type(a) is set and a == set(STOPWORDS) and len(a) == 103
    a.clear()
    assert retriever._get_stopwords() == set(STOPWORDS)
    assert retriever._get_stopwords() is not retriever._get_stopwords()


def test_entities_are_new_every_time(retriever):
    qa = retriever._analyze_query("Orla")
    qa["entities"].append("x")
    assert retriever._analyze_query("Orla")["entities"] == []


QUERIES = [
    "Did Orla mention the Lisbon trip yesterday?",
    "what did we decide about the budget, and who owns it",
    "show project notes",
    "Tea AND cake with Mara and Jonas last month",
    "And then",
    "who,",
    "ﬁle İstanbul ǅemal Σίσυφος ΣΑΣ",
    "\u00a0Orla\u2029mentioned\x1ctoday\u3000",
    "   ",
    "a" * 50 + " " + "B" * 3,
    " ".join(f"Word{i}" for i in range(40)),
]


@pytest.mark.parametrize("query", QUERIES)
def test_analysis_equals_the_host_transcription(retriever, query):
    got = analysis_without_clock(retriever._analyze_query(query))
    want = analysis_without_clock(RefRetriever(None, None)._analyze_query(query))
    assert got == want
    assert type(got["complexity"]) is float


def test_methods_are_called_through_the_instance(bm, fake_store):
    class Quiet(bm.Brembel):
        def _get_stopwords(self):
            return {"orla"}

        def _extract_time_filter(self, query):
            return {"type": "fixed", "start": "2024-01-01", "end": "2024-01-02"}

    qa = Quiet(fake_store(), bm.RetrievalConfig())._analyze_query("Orla met The Team")
    assert qa["persons"] == ["The", "Team"]
    assert qa["keywords"] == ["met", "the", "team"]
    assert qa["time_filter"]["type"] == "fixed"
    plain = bm.Brembel(fake_store(), bm.RetrievalConfig())
    plain._get_stopwords = lambda: {"team"}
    assert plain._analyze_query("Orla met The Team")["persons"] == ["Orla", "The"]


class Text(str):
    pass


@pytest.mark.parametrize("method", ["_analyze_query", "_extract_time_filter"])
@pytest.mark.parametrize("value,name", [(None, "NoneType"), (Text("x"), "Text"), (b"x", "bytes"), (1, "int")])
def test_query_must_be_exactly_text(retriever, method, value, name):
    with pytest.raises(TypeError) as e:
        getattr(retriever, method)(value)
    assert str(e.value) == f"Argument 'query' has incorrect type (expected str, got {name})"


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda r: r._analyze_query(), "_analyze_query() takes exactly 2 positional arguments (1 given)"),
        (lambda r: r._analyze_query("a", "b"), "_analyze_query() takes exactly 2 positional arguments (3 given)"),
        (lambda r: r._extract_time_filter(), "_extract_time_filter() takes exactly 2 positional arguments (1 given)"),
        (lambda r: r._get_stopwords(1), "_get_stopwords() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_wrong_argument_counts(retriever, call, message):
    with pytest.raises(TypeError) as e:
        call(retriever)
    assert str(e.value) == message


def test_query_by_name(retriever):
    assert retriever._analyze_query(query="Orla")["persons"] == ["Orla"]
    assert retriever._extract_time_filter(query="today")["type"] == "today"
