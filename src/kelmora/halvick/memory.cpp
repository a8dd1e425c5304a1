// Memory operations and summaries: add, search, context answer, listing,
// per-topic summary, overview, and the pass-throughs to the memory store and
// the folder view.
#include "halvick.h"

#include "bridge/args.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"

namespace brivane::halvick {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// A new dict at each call, with "status" put in first so that it leads the answer's key order.
// Callers add their own keys to it freely.
nb::dict ok() {
    nb::dict out;
    br::set_item(out, keys().status, keys().status_ok);
    return out;
}

// entry.get(k) or entry.get(fallback, "")
nb::object text_or(nb::handle entry, PyObject* k, PyObject* fallback) {
    // An empty or None value under the first key counts as missing: {"lossless_restatement": "",
    // "content": "x"} gives "x". The fallback value is not tested in turn, so the result can still
    // be empty and callers that mind must check it.
    nb::object v = br::get_or(entry, k, nb::none());
    if (br::truthy(v)) return v;
    return br::get_or(entry, fallback, nb::str(""));
}

// `needle in hay` for two texts.
bool has(nb::handle hay, nb::handle needle) { return br::contains(hay, needle); }

// The items of a list, read one at a time the way the host iterates it (the
// list may change while callbacks run).
template <class F>
void each(nb::handle list, F&& f) {
    // PyIter_Next returns null both at the end and on an error, which is why the error indicator
    // is tested after the loop; without that test a failing iterator would look like a short list.
    // Each item arrives as a new reference that nb::steal takes over, so it stays alive during the
    // callback even if the list drops it.
    nb::object it = br::owned(PyObject_GetIter(list.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) f(nb::steal(raw));
    if (PyErr_Occurred()) throw nb::python_error();
}

// ---------------------------------------------------------------- add, search

nb::object add_memory(nb::handle self, nb::handle agent_id, nb::handle memories) {
    // Both checks come before the store is touched, so a call with a wrong argument type stores
    // nothing.
    br::arg_str(agent_id, "agent_id");
    br::arg_list(memories, "memories");
    // The store's method is looked up once and used for the whole list, so replacing the
    // instance's store during the loop does not split the memories between two stores.
    nb::object add = store_of(self).attr("add_memory");
    nb::list ids;
    nb::str empty("");
    each(memories, [&](nb::object m) {
        // Without a restatement key the element's content stands for both
        // texts, so a memory is never stored empty; a present key (None
        // included) is used as it is.
        nb::object restatement = br::contains(m, keys().lossless_restatement)
                                     ? br::get_or(m, keys().lossless_restatement, empty)
                                     : br::get_or(m, keys().content, empty);
        // One store call per element. If a call raises, the loop ends there: the elements before
        // it have already been handed to the store and their ids are not returned. Default lists
        // and maps are created anew for each element, so entries never share one; the empty text
        // can be shared because a str cannot change.
        nb::object id = br::call_with(add, {},
                             {{keys().agent_id, agent_id},
                              {keys().content, restatement},
                              {keys().lossless_restatement, restatement},
                              {keys().memory_type, br::get_or(m, keys().memory_type, nb::str("semantic"))},
                              {keys().keywords, br::get_or(m, keys().keywords, nb::list())},
                              {keys().persons, br::get_or(m, keys().persons, nb::list())},
                              {keys().entities, br::get_or(m, keys().entities, nb::list())},
                              {keys().topic, br::get_or(m, keys().topic, empty)},
                              {keys().importance, br::get_or(m, keys().importance, nb::float_(0.5))},
                              {keys().metadata, br::get_or(m, keys().metadata, nb::dict())}});
        ids.append(id);
    });
    nb::dict out = ok();
    br::set_item(out, keys().entry_ids, ids);
    // One id is appended for each element, whatever the store returned for it, so the count equals
    // the number of elements gone through; an empty list gives 0 without a store call.
    br::set_item(out, keys().count, length(ids));
    return out;
}

nb::object search_memory(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k,
                         nb::handle enable_reflection) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(query, "query");
    nb::int_ k = br::arg_int_trunc(top_k, "top_k");
    br::arg_truth(enable_reflection);  // accepted; it has no effect
    // An exception from the store leaves from here, before the session is touched.
    nb::object results = store_of(self).attr("search_memory")(agent_id, query, k);
    // The query is recorded only once the search has succeeded.
    nb::object sessions = br::attr(self, keys()._sessions);
    // A search never opens a session: for an agent without one the query is simply not recorded.
    if (br::contains(sessions, agent_id)) {
        nb::object rec = br::owned(PyObject_GetItem(sessions.ptr(), agent_id.ptr()));
        nb::object queries = br::attr(rec, keys().recent_queries);
        queries.attr("append")(query);
        // Keeps the last ten queries. With ten already present, the append makes eleven and the
        // slice drops the oldest. The slice is a new list assigned to the record, so code still
        // holding the former list does not see later queries.
        nb::setattr(rec, "recent_queries", br::slice(br::attr(rec, keys().recent_queries), nb::int_(-10), nb::none()));
        std::string now = br::iso_timestamp_now();
        nb::setattr(rec, "last_activity", nb::str(now.data(), now.size()));
    }
    nb::dict out = ok();
    br::set_item(out, keys().results, results);
    br::set_item(out, keys().count, length(results));
    br::set_item(out, keys().query, query);
    return out;
}

nb::object get_context_answer(nb::handle self, nb::handle agent_id, nb::handle question) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(question, "question");
    // The store is asked directly, so unlike search_memory this leaves the session's recent
    // queries and last activity as they were. The hits are gone through twice and then measured,
    // so the store has to return a list or something that can be iterated again, not a one-time
    // iterator.
    nb::object hits = br::call_with(store_of(self).attr("search_memory"), {agent_id, question},
                                    {{keys().top_k, nb::int_(10)}});
    nb::list context;
    // Hits without any text are left out here but still get a source below, so "context" can be
    // shorter than "sources" and the two must not be paired by index.
    each(hits, [&](nb::object h) {
        nb::object text = text_or(h, keys().lossless_restatement, keys().content);
        if (br::truthy(text)) context.append(text);
    });
    nb::list sources;
    each(hits, [&](nb::object h) {
        nb::dict src;
        // The id is looked up without a default, unlike the content below, because a source is of
        // no use if it cannot be traced back to its entry.
        br::set_item(src, keys().id, br::get_item(h, keys().id));
        nb::object content = br::get_or(h, keys().content, nb::str(""));
        // The excerpt is the first 100 characters of "content", even when the context text above
        // came from the restatement.
        br::set_item(src, keys().content, br::slice(content, nb::none(), nb::int_(100)));
        sources.append(src);
    });
    nb::dict out = ok();
    br::set_item(out, keys().context, context);
    br::set_item(out, keys().sources, sources);
    br::set_item(out, keys().source_count, length(hits));
    return out;
}

// ---------------------------------------------------------------- listing and summaries

nb::object list_memories(nb::handle self, nb::handle agent_id, nb::handle limit_, nb::handle offset_,
                         nb::handle filter_topic, nb::handle filter_person) {
    br::arg_str(agent_id, "agent_id");
    nb::int_ limit = br::arg_int_trunc(limit_, "limit");
    nb::int_ offset = br::arg_int_trunc(offset_, "offset");
    std::optional<nb::str> topic = br::arg_opt_str(filter_topic, "filter_topic");
    std::optional<nb::str> person = br::arg_opt_str(filter_person, "filter_person");
    // The window always starts at the store's first entry and reaches at least
    // to the end of the page asked for, so later pages stay reachable.
    nb::object twice = br::owned(PyNumber_Multiply(limit.ptr(), nb::int_(2).ptr()));
    nb::object end = br::add(offset, limit);
    // With limit 50 and offset 0 the end is 50 and twice the limit is 100, so 100 entries are
    // asked for, which leaves the filters some spare entries. With offset 80 the end is 130, and
    // 130 are asked for.
    nb::object ask = br::compare(end, twice, Py_GT) ? end : twice;
    nb::object entries = br::call_with(store_of(self).attr("list_memories"), {agent_id},
                              {{keys().limit, ask}, {keys().offset, nb::int_(0)}});
    // An empty filter counts as no filter. The match is a case-blind substring test, so "work"
    // also keeps an entry with the topic "Homework".
    if (topic && PyUnicode_GET_LENGTH(topic->ptr()) > 0) {
        nb::object want = br::lower(*topic);
        nb::list kept;
        each(entries, [&](nb::object m) {
            if (has(br::lower(br::get_or(m, keys().topic, nb::str(""))), want)) kept.append(m);
        });
        entries = kept;
    }
    if (person && PyUnicode_GET_LENGTH(person->ptr()) > 0) {
        nb::object want = br::lower(*person);
        nb::list kept;
        each(entries, [&](nb::object m) {
            // The text form of the whole persons list is searched, not name by name, so part of a
            // name is enough: "ann" keeps an entry whose list holds "Joanna".
            if (has(br::lower(br::text_form(br::get_or(m, keys().persons, nb::list()))), want)) kept.append(m);
        });
        // This filter works on what the topic filter kept, so with both given an entry has to pass
        // both.
        entries = kept;
    }
    nb::dict out = ok();
    // The page is cut after filtering, so the offset counts kept entries, not stored ones. With
    // limit 2 and offset 2, four entries are asked for; if the filter keeps three, the slice from
    // 2 to 4 holds one.
    br::set_item(out, keys().memories, br::slice(entries, offset, end));
    // Counts the filtered entries before the page is cut. It covers the window fetched above, so
    // it can grow when a larger limit or offset is asked for.
    br::set_item(out, keys().total, length(entries));
    br::set_item(out, keys().offset, offset);
    br::set_item(out, keys().limit, limit);
    return out;
}

nb::object memory_summary(nb::handle self, nb::handle agent_id, nb::handle focus_topic, nb::handle summary_length) {
    br::arg_str(agent_id, "agent_id");
    std::optional<nb::str> focus = br::arg_opt_str(focus_topic, "focus_topic");
    br::arg_str(summary_length, "summary_length");
    // The summary rests on the entries returned for a limit of 100. The focus filter runs after
    // this fetch, so it narrows those entries and does not bring in others.
    nb::object entries = br::call_with(store_of(self).attr("list_memories"), {agent_id},
                                       {{keys().limit, nb::int_(100)}});
    if (focus && PyUnicode_GET_LENGTH(focus->ptr()) > 0) {
        // The whole entry's text form is searched, key names included.
        nb::object want = br::lower(*focus);
        nb::list kept;
        each(entries, [&](nb::object m) {
            if (has(br::lower(br::text_form(m)), want)) kept.append(m);
        });
        entries = kept;
    }
    nb::dict groups;  // topic -> texts, in order of first appearance
    Py_ssize_t total = 0;
    nb::str general("general");
    each(entries, [&](nb::object m) {
        ++total;
        // "general" stands in for a missing topic key. An entry whose topic is present but empty
        // forms a group of its own under the empty text.
        nb::object topic = br::get_or(m, keys().topic, general);
        PyObject* texts = nullptr;
        // PyDict_GetItemRef tells a missing key (texts stays null, no error) from a failed lookup,
        // which check_status has to catch. When found, texts is a new reference, so it must be
        // given to nb::steal exactly once or it leaks.
        br::check_status(PyDict_GetItemRef(groups.ptr(), topic.ptr(), &texts));
        nb::object list = texts ? nb::steal(texts) : nb::object(nb::list());
        // The new list goes into the dict first and is filled afterwards; the dict holds the same
        // list object, so the append below and those for later entries show up in the group.
        if (!texts) br::check_status(PyDict_SetItem(groups.ptr(), topic.ptr(), list.ptr()));
        // An entry with no text is appended too, so the group's count matches its number of
        // entries.
        br::check_status(PyList_Append(list.ptr(), text_or(m, keys().lossless_restatement, keys().content).ptr()));
    });
    // "medium" and "detailed" give the same output. Any other value, not just a word for short,
    // yields the heading lines alone; no error is raised for an unknown one.
    const bool lines_too = PyUnicode_CompareWithASCIIString(summary_length.ptr(), "medium") == 0 ||
                           PyUnicode_CompareWithASCIIString(summary_length.ptr(), "detailed") == 0;
    nb::list lines, topics;
    nb::str stars("**"), colon("**: "), memories(" memories"), dash("  - "), dots("...");
    for (auto [topic, texts] : groups) {
        topics.append(topic);
        std::string count = std::to_string(PyList_GET_SIZE(texts.ptr()));
        nb::object head = br::add(br::add(stars, br::text_form(topic)), colon);
        // A topic "work" with five texts gives the heading "**work**: 5 memories", followed by
        // three excerpt lines when lines_too is set.
        lines.append(br::add(br::add(head, nb::str(count.c_str())), memories));
        if (!lines_too) continue;
        Py_ssize_t n = std::min<Py_ssize_t>(3, PyList_GET_SIZE(texts.ptr()));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // A borrowed reference, valid because the list in groups keeps the text alive while
            // the line is built.
            nb::handle text(PyList_GET_ITEM(texts.ptr(), i));
            // The dots are added in every case, also after a text shorter than 100 characters.
            lines.append(br::add(br::add(dash, br::slice(text, nb::none(), nb::int_(100))), dots));
        }
    }
    nb::dict out = ok();
    // Without entries there are no lines, and the join gives an empty text.
    br::set_item(out, keys().summary, nb::str("\n").attr("join")(lines));
    br::set_item(out, keys().topics, topics);
    // Counted while grouping, so it is the number of entries left after the focus filter.
    br::set_item(out, keys().total_memories, nb::int_(total));
    return out;
}

nb::object what_do_i_know(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    // Persons, topics and the total below are drawn from the entries returned for a limit of 50,
    // so they describe that window.
    nb::object entries = br::call_with(store_of(self).attr("list_memories"), {agent_id},
                                       {{keys().limit, nb::int_(50)}});
    // The dicts serve as ordered sets: setting a key again keeps its first position and adds no
    // duplicate. The values are always None. Persons and topics therefore have to be hashable, as
    // texts are.
    nb::dict persons, topics;  // distinct values, kept in order of first appearance
    nb::list recent;
    Py_ssize_t total = 0;
    each(entries, [&](nb::object m) {
        ++total;
        each(br::get_or(m, keys().persons, nb::list()), [&](nb::object p) {
            br::check_status(PyDict_SetItem(persons.ptr(), p.ptr(), Py_None));
        });
        nb::object topic = br::get_or(m, keys().topic, nb::none());
        // Missing, None and empty topics are all skipped here, whereas memory_summary gives them a
        // group.
        if (br::truthy(topic)) br::check_status(PyDict_SetItem(topics.ptr(), topic.ptr(), Py_None));
        // This leaves the callback, not the loop: from the sixth entry on, persons and topics are
        // still collected and the total still rises, but no more texts are added. The test has to
        // stay below those steps.
        if (total > 5) return;
        // The restatement when the key is present, even when empty.
        nb::object text = br::contains(m, keys().lossless_restatement)
                              ? br::get_or(m, keys().lossless_restatement, nb::none())
                                                                        : br::get_or(m, keys().content, nb::str(""));
        recent.append(br::slice(text, nb::none(), nb::int_(100)));
    });
    nb::dict out = ok();
    br::set_item(out, keys().total_memories, nb::int_(total));
    // Building a list from a dict takes its keys, which turns the ordered set into the plain list
    // the caller gets.
    br::set_item(out, keys().known_persons, nb::list(persons));
    br::set_item(out, keys().topics, nb::list(topics));
    br::set_item(out, keys().recent_context, recent);
    return out;
}

// ---------------------------------------------------------------- pass-throughs

nb::object get_agent_stats(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    // The store's dict is returned without the "status" key that ok() would add, so callers must
    // not expect one from this class. The same holds for get_folder_stats, export_memories and
    // import_memories.
    return br::check_return_dict(store_of(self).attr("get_agent_stats")(agent_id));
}

nb::object list_dir(nb::handle self, nb::handle agent_id, nb::handle path) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(path, "path");
    // The path is passed on as given, the empty default included; what it refers to is for the
    // folder view to decide.
    nb::object nodes = folders_of(self).attr("list_dir")(agent_id, path);
    nb::dict out = ok();
    br::set_item(out, keys().path, path);
    br::set_item(out, keys().nodes, nodes);
    br::set_item(out, keys().count, length(nodes));
    return out;
}

nb::object read_file(nb::handle self, nb::handle agent_id, nb::handle path) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(path, "path");
    nb::object file = folders_of(self).attr("read_file")(agent_id, path);
    // None and an empty map both count as not found. The caller then gets an answer with status
    // "ERROR" instead of an exception; an exception raised by the folder view itself still passes
    // through.
    if (!br::truthy(file)) {
        nb::dict out;
        br::set_item(out, keys().status, keys().status_error);
        br::set_item(out, keys().error, br::str_of("File not found"));
        return out;
    }
    nb::dict out = ok();
    br::set_item(out, keys().path, path);
    // The last argument, 1, lets the file's values win: if the file has its own "path" or
    // "status", that value replaces the one set above while the key keeps its place at the front.
    br::check_status(PyDict_Merge(out.ptr(), file.ptr(), 1));  // the file's keys after "status" and "path"
    return out;
}

nb::object get_folder_stats(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    return br::check_return_dict(folders_of(self).attr("get_stats")(agent_id));
}

nb::object export_memories(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    return br::check_return_dict(store_of(self).attr("export_memories")(agent_id));
}

nb::object import_memories(nb::handle self, nb::handle agent_id, nb::handle export_data, nb::handle merge_mode) {
    br::arg_str(agent_id, "agent_id");
    br::arg_dict(export_data, "export_data");
    br::arg_str(merge_mode, "merge_mode");
    // The checks above cover types alone. The value of merge_mode and the contents of the export
    // go to the store as they came, so a new mode needs no change here.
    return br::check_return_dict(store_of(self).attr("import_memories")(agent_id, export_data, merge_mode));
}

}  // namespace

// The nb::sig texts replace the signatures nanobind would generate, so a default such as top_k = 5
// is written twice, once in the binding and once in the text, and both must change together. The
// .none() marks let None reach the functions, where the argument checks deal with it.
void bind_memory(nb::class_<Halvick>& cls) {
    cls.def("add_memory", &add_memory, "agent_id"_a.none(), "memories"_a.none(),
            nb::sig("def add_memory(self, agent_id: str, memories: list) -> dict"),
            "Store each memory map in the memory store; the new ids.\n"
            "\n"
            "A memory map may hold \"lossless_restatement\" (the memory's text, self-contained: it is\n"
            "stored as both the entry's content and its restatement; a \"content\" key is not read),\n"
            "\"topic\" (text), \"memory_type\" (default \"semantic\"), \"keywords\", \"persons\",\n"
            "\"entities\" (lists of text), \"importance\" (default 0.5) and \"metadata\" (a map).\n"
            "Answers {\"status\": \"OK\", \"entry_ids\": [...], \"count\": n}.");
    cls.def("search_memory", &search_memory, "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5,
            "enable_reflection"_a.none() = false,
            nb::sig("def search_memory(self, agent_id: str, query: str, top_k: int = 5, "
                    "enable_reflection: bool = False) -> dict"),
            "Search the agent's memories; the query joins the session's recent queries.\n"
            "\n"
            "Answers {\"status\": \"OK\", \"results\", \"count\", \"query\"}.  Each hit, best first, is a\n"
            "stored memory entry with its \"score\": \"id\", \"agent_id\", \"content\",\n"
            "\"lossless_restatement\", \"memory_type\", \"keywords\", \"persons\", \"entities\", \"topic\",\n"
            "\"importance\", \"metadata\", \"created_at\" (the keys of the memory store's entries).");
    cls.def("get_context_answer", &get_context_answer, "agent_id"_a.none(), "question"_a.none(),
            nb::sig("def get_context_answer(self, agent_id: str, question: str) -> dict"),
            "Memory texts and sources that bear on a question.");
    cls.def("list_memories", &list_memories, "agent_id"_a.none(), "limit"_a.none() = 50, "offset"_a.none() = 0,
            "filter_topic"_a.none() = nb::none(), "filter_person"_a.none() = nb::none(),
            nb::sig("def list_memories(self, agent_id: str, limit: int = 50, offset: int = 0, "
                    "filter_topic: str | None = None, filter_person: str | None = None) -> dict"),
            "One page of the agent's memories, filtered by topic and person.");
    cls.def("memory_summary", &memory_summary, "agent_id"_a.none(), "focus_topic"_a.none() = nb::none(),
            "summary_length"_a.none() = "medium",
            nb::sig("def memory_summary(self, agent_id: str, focus_topic: str | None = None, "
                    "summary_length: str = 'medium') -> dict"),
            "A per-topic summary of the agent's memories.");
    cls.def("what_do_i_know", &what_do_i_know, "agent_id"_a.none(),
            nb::sig("def what_do_i_know(self, agent_id: str) -> dict"),
            "Persons, topics and recent texts the agent's memories hold.");
    cls.def("get_agent_stats", &get_agent_stats, "agent_id"_a.none(),
            nb::sig("def get_agent_stats(self, agent_id: str) -> dict"), "The memory store's statistics of the agent.");
    cls.def("list_dir", &list_dir, "agent_id"_a.none(), "path"_a.none() = "",
            nb::sig("def list_dir(self, agent_id: str, path: str = '') -> dict"),
            "The nodes of one folder of the agent's memory folder view.");
    cls.def("read_file", &read_file, "agent_id"_a.none(), "path"_a.none(),
            nb::sig("def read_file(self, agent_id: str, path: str) -> dict"),
            "One file of the agent's memory folder view.");
    cls.def("get_folder_stats", &get_folder_stats, "agent_id"_a.none(),
            nb::sig("def get_folder_stats(self, agent_id: str) -> dict"), "The folder view's counts for the agent.");
    cls.def("export_memories", &export_memories, "agent_id"_a.none(),
            nb::sig("def export_memories(self, agent_id: str) -> dict"), "The memory store's export of the agent.");
    cls.def("import_memories", &import_memories, "agent_id"_a.none(), "export_data"_a.none(),
            "merge_mode"_a.none() = "append",
            nb::sig("def import_memories(self, agent_id: str, export_data: dict, merge_mode: str = 'append') -> dict"),
            "Import an export into the agent's memories through the memory store.");
}

}  // namespace brivane::halvick
