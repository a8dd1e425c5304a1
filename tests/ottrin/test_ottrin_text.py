"""Embedding text and question hints of one chunk."""

import pytest

ROUTE = "@app.route('/api/users/<int:id>', methods=['GET', 'POST'])"


@pytest.mark.parametrize("chunk, lines", [
    ({}, []),
    ({"start_line": 3, "end_line": 0}, ["Lines: 3-0"]),
    ({"end_line": 5}, ["Lines: 0-5"]),
    ({"name": "UserService.create_user", "type": "method"},
     ["method UserService.create_user", "Method create_user of class UserService",
      "Related questions: What does create_user do? | How does create_user work? | How does UserService handle create_user?"]),
    ({"name": "Outer.Inner", "type": "class"},
     ["class Outer.Inner", "Method Inner of class Outer",
      "Related questions: What does the Outer.Inner class do? | How does Outer.Inner work?"]),
    ({"name": "A.b.c", "type": "function"},
     ["function A.b.c", "Method c of class A.b",
      "Related questions: What does c do? | How does c work? | How does A handle c?"]),
    # A null type leaves the header to the name; no stray blank either way.
    ({"name": "helper", "type": None}, ["helper"]),
    ({"type": "module", "name": ""}, ["module"]),
    ({"name": "  spaced\u3000", "type": "block"}, ["block   spaced"]),
    ({"content": ROUTE},
     [ROUTE, "Decorators: " + ROUTE, "HTTP methods: 'GET', 'POST'"]),
    ({"name": "Api.get", "type": "method", "summary": "Gets users",
      "content": "@app.route('/u', methods=['GET'])\ndef get(self):\n    db.query('users')\n    raise NotFound",
      "keywords": ["k1", "k2"], "start_line": 10, "end_line": 14},
     ["method Api.get", "Method get of class Api", "Gets users",
      "@app.route('/u', methods=['GET'])\ndef get(self):\n    db.query('users')\n    raise NotFound",
      "Decorators: @app.route('/u', methods=['GET'])", "HTTP methods: 'GET'", "Database tables: users",
      "Exceptions: NotFound",
      "Related questions: What does get do? | How does get work? | How does Api handle get? | "
      "Which functions interact with the users table? | How is the users table used?",
      "Keywords: k1, k2", "Lines: 10-14"]),
    # Tables and exceptions: each name once, in order of first appearance, case kept.
    ({"content": "a.select('Zed'); b.from(\"alpha\"); c.select('Zed')\nraise B\nexcept A\nraise B"},
     ["a.select('Zed'); b.from(\"alpha\"); c.select('Zed')\nraise B\nexcept A\nraise B",
      "Database tables: Zed, alpha", "Exceptions: B, A"]),
    ({"content": "@a @b(x) @c.d(e", "keywords": []}, ["@a @b(x) @c.d(e", "Decorators: @a, @b(x), @c.d"]),
], ids=lambda v: repr(v)[:40] if isinstance(v, dict) else None)
def test_embedding_text_table(builder, chunk, lines):
    assert builder._prepare_embedding_text(chunk) == "\n".join(lines)


def test_content_excerpt_is_600_code_points_but_patterns_scan_everything(builder):
    head = "\U0001F600" * 599 + "\u00e9"  # 600 code points, more UTF-8 bytes
    tail = "\n@cached\nusers.delete('sessions')\nraise Expired\npassword = 1"
    text = builder._prepare_embedding_text({"content": head + tail, "type": "function", "name": "f"})
    lines = text.split("\n")
    assert lines[:2] == ["function f", head]
    assert lines[2:] == [
        "Decorators: @cached", "Database tables: sessions", "Exceptions: Expired",
        "Related questions: What does f do? | How does f work? | Which functions interact with the sessions table?"
        " | How is the sessions table used? | How is security implemented?"]


def test_keywords_line_lists_everything_and_only_lines_follow(builder):
    keywords = [f"kw{i}" for i in range(300)]
    text = builder._prepare_embedding_text({"keywords": keywords, "start_line": 1, "end_line": 2, "summary": "S"})
    assert text.split("\n") == ["S", "Keywords: " + ", ".join(keywords), "Lines: 1-2"]


@pytest.mark.parametrize("chunk, hints", [
    ({}, []),
    ({"type": "Class", "name": "X"}, []),  # the type is compared exactly
    ({"name": "save", "type": "function", "content": "password cache email"},
     ["What does save do?", "How does save work?", "How is security implemented?",
      "What security measures are in place?", "How is caching used?"]),
    ({"content": "x = rate_limit(3)"}, []),
    ({"content": "send_email(to)"}, ["How are emails sent?"]),
    ({"content": "LRU; Throttle; SMTP"},
     ["How is caching used?", "How to improve performance?", "How are API endpoints protected?",
      "What prevents too many requests?", "How are emails sent?"]),
    ({"content": "db.select('users')"}, []),  # select and from ask no table questions
    ({"content": "db.query('a'); db.update('b'); db.query('a')"},
     ["Which functions interact with the a table?", "How is the a table used?",
      "Which functions interact with the b table?", "How is the b table used?"]),
    ({"summary": "Handles password Reset flow"}, ["What happens when a user forgets their password?"]),
    ({"summary": "Schema MIGRATION, refresh the TO\u212aEN"},
     ["How are database schema changes managed?", "What happens when a token expires?"]),
    ({"name": "Jobs", "type": "class", "content": "q.insert('t1'); q.delete('t2')", "summary": "migration"},
     ["What does the Jobs class do?", "How does Jobs work?", "Which functions interact with the t1 table?",
      "How is the t1 table used?", "Which functions interact with the t2 table?"]),
], ids=lambda v: repr(v)[:40] if isinstance(v, dict) else None)
def test_hint_table(Ottrin, chunk, hints):
    assert Ottrin._generate_qa_hints(chunk) == hints


@pytest.mark.parametrize("chunk, message", [
    ({"name": None, "type": "function"}, "chunk name must be str"),
    ({"name": 3, "type": "class"}, "chunk name must be str"),
    ({"content": 5}, "expected string or bytes-like object, got 'int'"),
    ({"summary": ["s"]}, "chunk summary must be str"),
    ({"keywords": ["a", None]}, "keywords must be str"),
])
def test_values_of_the_wrong_kind_fail(builder, chunk, message):
    with pytest.raises(TypeError, match=message):
        builder._prepare_embedding_text(chunk)


def test_arguments_must_be_dicts(Ottrin, builder):
    with pytest.raises(TypeError, match=r"Argument 'chunk' has incorrect type \(expected dict, got list\)"):
        builder._prepare_embedding_text([])
    with pytest.raises(TypeError, match=r"Argument 'chunk' has incorrect type \(expected dict, got NoneType\)"):
        Ottrin._generate_qa_hints(None)
