"""Memory operations, listings, summaries and the pass-throughs, against a recording store."""

import pytest

ADD_KEYWORDS = ["agent_id", "content", "lossless_restatement", "memory_type", "keywords", "persons", "entities",
                "topic", "importance", "metadata"]


def ids_from(prefix="id"):
    n = iter(range(1000))
    return lambda **kw: f"{prefix}{next(n)}"


# ---------------------------------------------------------------- add_memory


def test_add_memory_exact_calls_and_defaults(fake):
    h = fake(store={"add_memory": ids_from()})
    full = {"lossless_restatement": "R", "content": "ignored", "memory_type": "episodic", "keywords": ["k"],
            "persons": ["Ann"], "entities": ["E"], "topic": "t", "importance": 0.9, "metadata": {"m": 1}}
    r = h.add_memory("ag", [full, {"lossless_restatement": "only"}, {"lossless_restatement": None, "topic": None}])
    assert r == {"status": "OK", "entry_ids": ["id0", "id1", "id2"], "count": 3}
    assert list(r) == ["status", "entry_ids", "count"]
    assert all(name == "add_memory" and args == () and [k for k, _ in kw] == ADD_KEYWORDS
               for name, args, kw in h.store.calls)
    got = [dict(kw) for _, _, kw in h.store.calls]
    assert got[0] == {"agent_id": "ag", "content": "R", "lossless_restatement": "R", "memory_type": "episodic",
                      "keywords": ["k"], "persons": ["Ann"], "entities": ["E"], "topic": "t", "importance": 0.9,
                      "metadata": {"m": 1}}
    assert got[1] == {"agent_id": "ag", "content": "only", "lossless_restatement": "only", "memory_type": "semantic",
                      "keywords": [], "persons": [], "entities": [], "topic": "", "importance": 0.5, "metadata": {}}
    # A present key passes its value unchanged, None included.
    assert got[2]["content"] is None and got[2]["lossless_restatement"] is None and got[2]["topic"] is None
    assert got[1]["keywords"] is not got[2]["keywords"]  # a new default list per element


@pytest.mark.parametrize("element,text", [({"content": "from content"}, "from content"), ({}, "")])
def test_add_memory_content_stands_in_for_missing_restatement(fake, element, text):
    # Without a restatement key the content is stored as both texts, never an empty memory.
    h = fake(store={"add_memory": "new"})
    h.add_memory("ag", [element])
    kw = dict(h.store.calls[0][2])
    assert kw["content"] == text and kw["lossless_restatement"] == text


def test_add_memory_empty_and_failures(fake):
    h = fake(store={"add_memory": "x"})
    assert h.add_memory("ag", []) == {"status": "OK", "entry_ids": [], "count": 0} and h.store.calls == []
    with pytest.raises(AttributeError):
        h.add_memory("ag", [{"lossless_restatement": "a"}, "not a map", {"lossless_restatement": "c"}])
    assert len(h.store.calls) == 1  # the first stays stored, nothing after the failure


# ---------------------------------------------------------------- search_memory and context


def test_search_memory_records_last_ten_queries(fake):
    hits = [{"id": "a"}, {"id": "b"}]
    h = fake(store={"search_memory": hits})
    h.session_start("ag", False)
    rec = h._sessions["ag"]
    before = rec.last_activity
    for i in range(12):
        r = h.search_memory("ag", f"q{i}", 2.7)
    assert r == {"status": "OK", "results": hits, "count": 2, "query": "q11"} and r["results"] is hits
    assert list(r) == ["status", "results", "count", "query"]
    assert rec.recent_queries == [f"q{i}" for i in range(2, 12)] and rec.last_activity > before
    assert [c for c in h.store.calls if c[0] == "search_memory"][0] == ("search_memory", ("ag", "q0", 2), [])


def test_search_memory_without_session_and_failed_search(fake):
    calls = []

    def search(*args):
        calls.append(args)
        if args[1] == "bad":
            raise RuntimeError("index broken")
        return []

    h = fake(store={"search_memory": search})
    assert h.search_memory("nobody", "q", enable_reflection=True)["count"] == 0
    h.session_start("ag", False)
    with pytest.raises(RuntimeError):
        h.search_memory("ag", "bad")
    assert h._sessions["ag"].recent_queries == []  # recorded only after a successful search


def test_get_context_answer(fake):
    long = "x" * 150
    hits = [{"id": "1", "lossless_restatement": "", "content": ""},
            {"id": "2", "lossless_restatement": None, "content": long},
            {"id": "3", "lossless_restatement": "R", "content": "C"},
            {"id": "4"}]
    h = fake(store={"search_memory": hits})
    h.session_start("ag", False)
    r = h.get_context_answer("ag", "what?")
    assert r == {"status": "OK", "context": [long, "R"],
                 "sources": [{"id": "1", "content": ""}, {"id": "2", "content": "x" * 100},
                             {"id": "3", "content": "C"}, {"id": "4", "content": ""}],
                 "source_count": 4}
    assert h.store.calls[-1] == ("search_memory", ("ag", "what?"), [("top_k", 10)])
    assert h._sessions["ag"].recent_queries == []
    h.store.answers["search_memory"] = [{"content": "no id"}]
    with pytest.raises(KeyError):
        h.get_context_answer("ag", "q")


# ---------------------------------------------------------------- list_memories


def paged_store(entries):
    return {"list_memories": lambda agent, limit=50, offset=0: entries[offset:offset + limit]}


ENTRIES = [{"id": str(i), "topic": ["Work", "home", "WORKSHOP"][i % 3], "persons": [["Joanna"], [], ["Bob", "Ann"]][i % 3]}
           for i in range(100)]


@pytest.mark.parametrize("limit,offset,asked,page", [
    (50, 0, 100, (0, 50)),
    (10, 5, 20, (5, 15)),
    (10, 10, 20, (10, 20)),
    (10, 20, 30, (20, 30)),  # a later page is reachable
    (10, 95, 105, (95, 100)),
    (10, -15, 20, (5, 15)),  # a negative offset counts from the end of the window
    (10, -5, 20, (15, 15)),  # ... and so does its end, offset + limit = 5
])
def test_list_memories_paging(fake, limit, offset, asked, page):
    h = fake(store=paged_store(ENTRIES))
    r = h.list_memories("ag", limit, offset)
    assert h.store.calls == [("list_memories", ("ag",), [("limit", asked), ("offset", 0)])]
    window = ENTRIES[:asked]
    assert r == {"status": "OK", "memories": ENTRIES[page[0]:page[1]], "total": len(window), "offset": offset,
                 "limit": limit}
    assert list(r) == ["status", "memories", "total", "offset", "limit"]


def test_list_memories_filters(fake):
    h = fake(store=paged_store(ENTRIES[:9]))
    assert [m["id"] for m in h.list_memories("ag", filter_topic="WORK")["memories"]] == ["0", "2", "3", "5", "6", "8"]
    # Persons are matched in their printed form: part of a name, or a quote.
    assert [m["id"] for m in h.list_memories("ag", filter_person="ann")["memories"]] == ["0", "2", "3", "5", "6", "8"]
    assert [m["id"] for m in h.list_memories("ag", filter_person="'")["memories"]] == ["0", "2", "3", "5", "6", "8"]
    assert [m["id"] for m in h.list_memories("ag", filter_person="', '")["memories"]] == ["2", "5", "8"]
    r = h.list_memories("ag", 3, 1, "shop", "b")  # a window of 6 entries: 2 and 5 pass both filters
    assert r["total"] == 2 and [m["id"] for m in r["memories"]] == ["5"]
    assert h.list_memories("ag", filter_topic="", filter_person="")["total"] == 9
    h.store.answers["list_memories"] = [{"id": "nt"}, {"id": "np", "topic": "x"}]
    assert h.list_memories("ag", filter_topic="x")["total"] == 1
    assert h.list_memories("ag", filter_person="[]")["total"] == 2  # no persons prints as []


def test_list_memories_number_arguments(fake):
    h = fake(store=paged_store(ENTRIES))
    r = h.list_memories("ag", 3.9, True)
    assert (r["limit"], r["offset"]) == (3, 1) and h.store.calls[0][2] == [("limit", 6), ("offset", 0)]
    with pytest.raises(TypeError, match=r"Argument 'limit' has incorrect type \(expected int, got str\)"):
        h.list_memories("ag", "3")


# ---------------------------------------------------------------- summaries


def test_memory_summary_groups_and_lines(fake):
    entries = [
        {"topic": "work", "lossless_restatement": "w1 " + "a" * 120},
        {"content": "no topic"},
        {"topic": "work", "lossless_restatement": "", "content": "w2 from content"},
        {"topic": "", "lossless_restatement": "empty topic"},
        {"topic": "work", "lossless_restatement": "w3"},
        {"topic": "work", "lossless_restatement": "w4 not shown"},
        {"topic": 7, "lossless_restatement": None},
    ]
    h = fake(store={"list_memories": entries})
    medium = h.memory_summary("ag")
    assert h.store.calls == [("list_memories", ("ag",), [("limit", 100)])]
    assert medium["summary"] == "\n".join([
        "**work**: 4 memories",
        "  - w1 " + "a" * 97 + "...",
        "  - w2 from content...",
        "  - w3...",
        "**general**: 1 memories",
        "  - no topic...",
        "****: 1 memories",
        "  - empty topic...",
        "**7**: 1 memories",
        "  - ...",
    ])
    assert medium["topics"] == ["work", "general", "", 7] and medium["total_memories"] == 7
    assert list(medium) == ["status", "summary", "topics", "total_memories"]
    assert h.memory_summary("ag", summary_length="detailed") == medium
    for other in ("brief", "Medium", ""):
        assert h.memory_summary("ag", None, other)["summary"] == (
            "**work**: 4 memories\n**general**: 1 memories\n****: 1 memories\n**7**: 1 memories")


def test_memory_summary_focus_searches_whole_text_form(fake):
    entries = [{"topic": "work", "content": "a"}, {"content": "Deadline friday"}, {"persons": ["Ann"]}]
    h = fake(store={"list_memories": entries})
    assert h.memory_summary("ag", "TOPIC")["total_memories"] == 1  # the key name is part of the text
    assert h.memory_summary("ag", "deadline")["topics"] == ["general"]
    assert h.memory_summary("ag", "['ann']")["total_memories"] == 1
    assert h.memory_summary("ag", "")["total_memories"] == 3
    h.store.answers["list_memories"] = []
    assert h.memory_summary("ag") == {"status": "OK", "summary": "", "topics": [], "total_memories": 0}


def test_what_do_i_know(fake):
    entries = [
        {"persons": ["Ann", "Bob"], "topic": "work", "lossless_restatement": "", "content": "has content"},
        {"persons": ["Ann"], "topic": "", "content": "c" * 120},
        {"topic": "home", "lossless_restatement": "r"},
        {"topic": "work", "lossless_restatement": "4"}, {"lossless_restatement": "5"},
        {"lossless_restatement": "6", "persons": ["Cy"]},
    ]
    h = fake(store={"list_memories": entries})
    r = h.what_do_i_know("ag")
    assert h.store.calls == [("list_memories", ("ag",), [("limit", 50)])]
    assert list(r) == ["status", "total_memories", "known_persons", "topics", "recent_context"]
    assert r["total_memories"] == 6
    assert sorted(r["known_persons"]) == ["Ann", "Bob", "Cy"] and sorted(r["topics"]) == ["home", "work"]
    assert r["recent_context"] == ["", "c" * 100, "r", "4", "5"]


# ---------------------------------------------------------------- pass-throughs


def test_folder_pass_throughs(fake):
    nodes = [{"name": "a"}, {"name": "b"}]
    h = fake(fs={"list_dir": nodes, "read_file": {"content": "C", "status": "mine", "type": "json"},
                 "get_stats": {"agent_id": "ag"}})
    r = h.list_dir("ag")
    assert r == {"status": "OK", "path": "", "nodes": nodes, "count": 2} and r["nodes"] is nodes
    assert list(r) == ["status", "path", "nodes", "count"]
    f = h.read_file("ag", "context/x.json")
    # The file's keys follow "status" and "path"; its own "status" wins.
    assert list(f.items()) == [("status", "mine"), ("path", "context/x.json"), ("content", "C"), ("type", "json")]
    assert h.get_folder_stats("ag") == {"agent_id": "ag"}
    assert h.fs.calls == [("list_dir", ("ag", ""), []), ("read_file", ("ag", "context/x.json"), []),
                          ("get_stats", ("ag",), [])]
    for missing in (None, {}, False):
        h.fs.answers["read_file"] = missing
        assert h.read_file("ag", "nope") == {"status": "ERROR", "error": "File not found"}


def test_store_pass_throughs(fake):
    stats, export, result = {"memories": {}}, {"memories": []}, {"imported": 0}
    h = fake(store={"get_agent_stats": stats, "export_memories": export, "import_memories": result})
    assert h.get_agent_stats("ag") is stats and h.export_memories("ag") is export
    data = {"memories": [1]}
    assert h.import_memories("ag", data) is result and h.import_memories("ag", data, "replace") is result
    assert h.store.calls == [("get_agent_stats", ("ag",), []), ("export_memories", ("ag",), []),
                             ("import_memories", ("ag", data, "append"), []),
                             ("import_memories", ("ag", data, "replace"), [])]


@pytest.mark.parametrize("op,owner,callee,args", [
    ("get_agent_stats", "store", "get_agent_stats", ("ag",)),
    ("export_memories", "store", "export_memories", ("ag",)),
    ("import_memories", "store", "import_memories", ("ag", {})),
    ("get_folder_stats", "fs", "get_stats", ("ag",)),
])
def test_map_pass_throughs_refuse_other_values(fake, op, owner, callee, args):
    h = fake(**{owner: {callee: [("not", "a map")]}})
    with pytest.raises(TypeError):
        getattr(h, op)(*args)
    getattr(h, owner).answers[callee] = None
    assert getattr(h, op)(*args) is None


class Text(str):
    pass


@pytest.mark.parametrize("call,message", [
    (lambda h: h.add_memory("a", ({},)), "Argument 'memories' has incorrect type (expected list, got tuple)"),
    (lambda h: h.search_memory("a", Text("q")), "Argument 'query' has incorrect type (expected str, got Text)"),
    (lambda h: h.search_memory("a", "q", "5"), "Argument 'top_k' has incorrect type (expected int, got str)"),
    (lambda h: h.get_context_answer("a", None), "Argument 'question' has incorrect type (expected str, got NoneType)"),
    (lambda h: h.list_memories("a", filter_person=1),
     "Argument 'filter_person' has incorrect type (expected str, got int)"),
    (lambda h: h.memory_summary("a", summary_length=None),
     "Argument 'summary_length' has incorrect type (expected str, got NoneType)"),
    (lambda h: h.list_dir("a", None), "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (lambda h: h.import_memories("a", [], "append"),
     "Argument 'export_data' has incorrect type (expected dict, got list)"),
    (lambda h: h.import_memories("a", {}, None), "Argument 'merge_mode' has incorrect type (expected str, got NoneType)"),
])
def test_memory_argument_types(fake, call, message):
    h = fake()
    with pytest.raises(TypeError) as e:
        call(h)
    assert str(e.value) == message and h.store.calls == [] and h.fs.calls == []
