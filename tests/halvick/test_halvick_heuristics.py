"""The remembering heuristics: phrase rules against a plain Python transcription,
the store calls they make, and the hints from statistics."""

import pytest

import halvick_ref as ref

MESSAGES = [
    "", "My name is Elvary and I like tea", "I'm working on a project with a deadline", "Taxi am Bahnhof",
    "I'm.", "I like it", "Remember: I am working on my favorite project", "No, that's wrong",
    "Actually, what do you know?", "x" * 50, "y" * 51, " " * 51, "I\u2019m here and I don\u2019t like it",
    "I'M BUILDING A NETWORK", "Ça, I LIKE café: a meeting", "\u0130'm here",  # İ lower-cases to two code points
    "I'm 😀 developing, important!", "ÅNGSTRÖM appointment", "i don't like\nmondays", "NO,", "tell me MORE",
    "Ünïcödé " * 8, "\u03a3\u0399\u0393\u039c\u0391 work", "I HATE it", "Don't forget my birthday",
    "i am", "prefer", "correct", "WHAT", "ﬁne, i\u0307'm ok",
]


@pytest.mark.parametrize("message", MESSAGES)
def test_phrase_rules_match_transcription(fake, message):
    h = fake(store={"add_memory": "id"})
    facts = ref.facts(message)
    r = h.auto_remember("ag", message)
    assert r == {"status": "OK", "extracted_facts": len(facts), "facts": facts, "stored": bool(facts)}
    assert list(r) == ["status", "extracted_facts", "facts", "stored"]
    assert len(h.store.calls) == len(facts)
    got = h.should_remember(message)
    want = ref.should_remember(message)
    assert got == want and list(got) == ["should_remember", "recommendations", "confidence"]
    assert got["confidence"].hex() == want["confidence"].hex()
    assert h.pre_response_check(message, "anything") == ref.pre_response_check(message)


@pytest.mark.parametrize("message,topics", [
    ("My name is Elvary and I like tea", ["personal", "preferences"]),
    ("I'm working on a project with a deadline", ["personal", "work", "dates"]),
    ("Taxi am Bahnhof", ["personal"]),
    ("I'm.", []),
    ("I\u2019m fine", []),  # a typographic apostrophe never matches
    ("a" * 50, []),
    ("a" * 51, ["conversation"]),
])
def test_auto_remember_stores_facts_in_one_call(fake, message, topics):
    h = fake(store={"add_memory": lambda **kw: "id-" + kw["topic"]})
    calls = []

    def spy(*args):
        calls.append(args)
        return type(h).add_memory(h, *args)

    h.add_memory = spy  # the instance's own add_memory is the one used
    r = h.auto_remember("ag", message)
    assert [f["topic"] for f in r["facts"]] == topics
    if topics:
        [(agent, facts)] = calls
        assert agent == "ag" and facts is r["facts"]
        stored = [dict(kw) for _, _, kw in h.store.calls]
        assert [s["topic"] for s in stored] == topics
        assert all(s["content"] == s["lossless_restatement"] == message for s in stored)
        assert r["stored"] is True
    else:
        assert calls == [] and h.store.calls == [] and r["stored"] is False


def test_auto_remember_stored_tests_result_against_none(fake):
    h = fake()
    h.add_memory = lambda agent, facts: None
    assert h.auto_remember("ag", "I like it")["stored"] is False
    h.add_memory = lambda agent, facts: {}
    assert h.auto_remember("ag", "I like it")["stored"] is True


def test_auto_remember_keywords_keep_repetition(fake):
    h = fake(store={"add_memory": "id"})
    [fact] = h.auto_remember("ag", "I like it")["facts"]
    assert fact == {"lossless_restatement": "I like it", "topic": "preferences",
                    "keywords": ["preference", "like", "preference"], "memory_type": "semantic"}
    assert dict(h.store.calls[0][2])["keywords"] == ["preference", "like", "preference"]


@pytest.mark.parametrize("message,n,confidence", [
    ("", 0, 0.1), ("i'm", 1, 0.4), ("i'm at work", 2, 0.7), ("i'm at work, remember", 3, 0.9999999999999999),
    ("Remember: I am working on my favorite project", 4, 1.0),
])
def test_should_remember_confidence(fake, message, n, confidence):
    r = fake().should_remember(message)
    assert len(r["recommendations"]) == n and r["should_remember"] is (n > 0)
    assert type(r["confidence"]) is float and r["confidence"] == confidence


def test_pre_response_check_cases(fake):
    h = fake()
    assert h.pre_response_check("No, that's wrong", "")["reminders"] == [
        "User might be correcting previous information - update memory if needed"]
    assert h.pre_response_check("Actually, what do you know?", "")["reminders"] == [
        "Check memory before answering - user might be asking about stored info",
        "User might be correcting previous information - update memory if needed"]
    r = h.pre_response_check(user_message="héllo 😀", intended_response_topic="t")
    assert r == {"status": "OK", "reminders": [], "check_memory": True, "user_message_length": 7}


def test_am_i_missing_something(fake):
    h = fake(store={"search_memory": [{"id": 1}, {"id": 2}]})
    r = h.am_i_missing_something("Shall I?")
    assert r == {"status": "OK", "warnings": ["You're about to ask a question - did you check memory first?"],
                 "has_issues": True}
    assert h.am_i_missing_something("Shall I?", "")["warnings"] == r["warnings"] and h.store.calls == []
    r = h.am_i_missing_something("Shall I?", "ag")
    assert r["warnings"][1] == "Found 2 potentially relevant memories - consider referencing them"
    assert h.store.calls == [("search_memory", ("ag", "Shall I?"), [("top_k", 3)])]
    h.store.answers["search_memory"] = []
    assert h.am_i_missing_something("fine", agent_id="ag") == {"status": "OK", "warnings": [], "has_issues": False}
    assert h.am_i_missing_something("\uff1f")["has_issues"] is False  # only the plain question mark


@pytest.mark.parametrize("stats,suggestions", [
    ({"memories": {"total": 0, "semantic": 0, "episodic": 0}, "checkpoints": 0}, [0, 2]),
    ({"memories": {"total": 8, "semantic": 3, "episodic": 5}, "checkpoints": 2}, [1]),
    ({"memories": {"total": 0.0, "semantic": 1.5, "episodic": 2}, "checkpoints": "0"}, [0, 1]),
    ({"memories": {"total": False, "semantic": 2, "episodic": 2}, "checkpoints": 0.0}, [0, 2]),
])
def test_get_memory_hints(fake, stats, suggestions):
    texts = ["No memories stored yet - start by remembering user preferences",
             "Consider extracting semantic facts from episodic memories",
             "Create checkpoints to track conversation milestones"]
    h = fake(store={"get_agent_stats": stats})
    r = h.get_memory_hints("ag")
    assert r == {"status": "OK", "suggestions": [texts[i] for i in suggestions], "stats": stats}
    assert r["stats"] is stats and h.store.calls == [("get_agent_stats", ("ag",), [])]


@pytest.mark.parametrize("stats,error", [
    ({"memories": {"total": 1, "semantic": 1}, "checkpoints": 0}, KeyError),
    ({"memories": {"total": 1, "semantic": "a", "episodic": 2}, "checkpoints": 0}, TypeError),
    ({"memories": {"total": 1, "semantic": 1, "episodic": 1}}, KeyError),
])
def test_get_memory_hints_bad_stats(fake, stats, error):
    with pytest.raises(error):
        fake(store={"get_agent_stats": stats}).get_memory_hints("ag")


class LoggedMap(dict):
    """A map that notes every key looked up in it."""

    def __init__(self, log, **items):
        super().__init__(**items)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("memories,missing", [({"total": 1}, "semantic"), ({"total": 1, "semantic": 1}, "episodic"),
                                              ({"total": 1, "episodic": 1}, "semantic")])
def test_get_memory_hints_order_of_lookups(fake, memories, missing):
    # Left operand before right, each `stats["memories"][...]` looked up in full.
    log = []
    stats = LoggedMap(log, memories=LoggedMap(log, total=1, semantic=1, episodic=2), checkpoints=1)
    fake(store={"get_agent_stats": stats}).get_memory_hints("ag")
    assert log == ["memories", "total", "memories", "semantic", "memories", "episodic", "checkpoints"]
    with pytest.raises(KeyError) as e:
        fake(store={"get_agent_stats": {"memories": memories, "checkpoints": 0}}).get_memory_hints("ag")
    assert e.value.args == (missing,)


class Text(str):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda h: h.auto_remember("a", None), "Argument 'user_message' has incorrect type (expected str, got NoneType)"),
    (lambda h: h.auto_remember(Text("a"), "m"), "Argument 'agent_id' has incorrect type (expected str, got Text)"),
    (lambda h: h.should_remember(b"x"), "Argument 'message' has incorrect type (expected str, got bytes)"),
    (lambda h: h.pre_response_check("m", None),
     "Argument 'intended_response_topic' has incorrect type (expected str, got NoneType)"),
    (lambda h: h.am_i_missing_something("m", 3), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    (lambda h: h.get_memory_hints(None), "Argument 'agent_id' has incorrect type (expected str, got NoneType)"),
])
def test_heuristics_argument_types(fake, call, message):
    h = fake()
    with pytest.raises(TypeError) as e:
        call(h)
    assert str(e.value) == message and h.store.calls == []
