"""Keyword enrichment of one chunk."""

import os
import subprocess
import sys

import pytest


@pytest.mark.parametrize("chunk, expected", [
    ({}, set()),
    ({"name": "UserService.create_user", "type": "method"},
     {"UserService.create_user", "create", "create_user", "method", "service", "user", "userservice",
      "userservice.create"}),
    ({"name": "HTTPServer", "type": "class"}, {"HTTPServer", "class", "server"}),
    ({"name": "parse_HTTPHeader_ok", "type": "function"},
     {"function", "header", "httpheader", "ok", "parse", "parse_HTTPHeader_ok"}),
    ({"name": "A.b.c", "type": "method"}, {"A.b.c", "method"}),
    ({"name": "Foo.__init__", "type": "method"}, {"Foo.__init__", "__init__", "foo", "foo.", "init", "method"}),
    ({"content": "@app.route('/api/users/<int:id>', methods=['GET', 'POST'])"},
     {"app.route", "/api/users/<int:id>", "api", "users", "<int:id>", "get", "post", "app", "route"}),
    ({"content": '@app.route("/x", methods=["GET"])'}, {"app.route", "/x", "app", "route"}),
    ({"content": "db.query('users', id)"}, {"users", "users_table", "db", "query"}),
    ({"content": "self.save()"}, {"save"}),
    ({"content": "Client.insert("}, {"client", "insert"}),
    ({"content": "x.y()"}, set()),
    ({"content": "from . import x"}, set()),
    ({"content": "reimport  cache"}, {"cache"}),
    ({"content": "try:\n    pass\nexcept KeyError:\n    raise Boom"}, {"keyerror", "boom"}),
    ({"content": "x.from('Orders')"}, {"orders", "orders_table", "from"}),
    ({"summary": "Fetches a User via the REST API with JWT auth"}, {"fetches", "user", "rest", "api", "jwt"}),
    # Unicode word boundaries: "Café" is one word, so no capitalised term begins it.
    ({"summary": "Café Service"}, {"service"}),
    ({"summary": "HTTPServer oauth\u00e9 OAuth x_api MyBigClass"}, {"oauth", "mybigclass"}),
    ({"summary": "\u017fql AP\u0130"}, {"\u017fql", "api\u0307"}),  # case-free matches, full lower-casing
    ({"name": "Caf\u00e9Bar"}, {"Caf\u00e9Bar", "caf", "bar"}),
    ({"type": "Method"}, {"method"}),
], ids=lambda v: repr(v)[:40] if isinstance(v, dict) else None)
def test_enrichment_table(Ottrin, chunk, expected):
    out = Ottrin._enrich_keywords(chunk)
    assert out is chunk
    assert set(out["keywords"]) == expected
    assert len(out["keywords"]) == len(expected)


def test_existing_keywords_and_the_final_filter(Ottrin):
    chunk = {"keywords": ["Keep", "x", "self", "cls", "none", "true", "false", "None", "True", "Keep"],
             "name": "self", "content": "cls.run() True", "other": 1}
    out = Ottrin._enrich_keywords(chunk)
    # One-character and the five excluded words go, compared with their case.
    assert out["keywords"] == ["Keep", "None", "True", "run"]
    assert out["other"] == 1 and set(out) == {"keywords", "name", "content", "other"}


def test_null_values_are_empty_and_enrichment_is_stable(Ottrin):
    chunk = {"name": None, "content": None, "summary": None, "type": None, "keywords": ["ab"]}
    assert Ottrin._enrich_keywords(chunk)["keywords"] == ["ab"]
    rich = {"name": "Cache.get_item", "type": "method", "summary": "Reads the Redis TTL",
            "content": "@cached\ndef get_item(self):\n    return self.client.get('k')\nimport os.path\n"}
    once = list(Ottrin._enrich_keywords(rich)["keywords"])
    assert Ottrin._enrich_keywords(rich)["keywords"] == once  # a second pass adds nothing and keeps the order


KEYWORD_ORDER = """
import sys
sys.path[:0] = {path!r}
from brivane_mcp.kelmora_coding.ottrin import Ottrin
chunk = {{"name": "Alpha.beta_gamma", "type": "method", "summary": "Uses Redis JWT SQL",
         "content": "db.query('t1'); db.select('t2'); raise E1\\nraise E2\\nimport a.b.c\\nx.y1()"}}
print(Ottrin._enrich_keywords(chunk)["keywords"])
print(repr(Ottrin(None, None, 1)._prepare_embedding_text(chunk)))
"""


def test_keyword_order_is_the_same_in_every_process():
    code = KEYWORD_ORDER.format(path=sys.path)
    runs = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env=dict(os.environ, PYTHONHASHSEED=str(seed))).stdout for seed in (1, 2, 3)}
    assert len(runs) == 1


@pytest.mark.parametrize("chunk, message", [
    ({"keywords": None}, "not iterable"),
    ({"keywords": ["a", 3]}, "keywords must be str"),
    ({"content": 5}, "expected string or bytes-like object, got 'int'"),
    ({"content": b"x"}, "cannot use a string pattern on a bytes-like object"),
    ({"name": ["a"]}, "expected string or bytes-like object, got 'list'"),
    ({"summary": 1.5}, "expected string or bytes-like object, got 'float'"),
    ({"type": 7}, "chunk type must be str"),
])
def test_values_of_the_wrong_kind_fail_and_leave_the_chunk(Ottrin, chunk, message):
    before = dict(chunk)
    with pytest.raises(TypeError, match=message):
        Ottrin._enrich_keywords(chunk)
    assert chunk == before


@pytest.mark.parametrize("value", [None, [], "x", type("D", (dict,), {})()])
def test_argument_must_be_a_dict(Ottrin, value):
    with pytest.raises(TypeError, match=r"Argument 'chunk' has incorrect type \(expected dict"):
        Ottrin._enrich_keywords(value)
