// search_codebase: the retriever's search, timed under "search", and on
// request a call chain and a grouping of the hits by purpose words, both
// added to the retriever's answer map in place.
#include "pelvane.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/py.h"

namespace brivane::pelvane {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// Purposes in the order they are tried; the words of each in order.
struct Purpose {
    const char* key;
    std::initializer_list<const char*> words;
};
// The order decides ties: group_by_purpose takes the first purpose with a matching word, so a
// chunk holding both "save" and "query" lands in storage_operations. The words must stay lower
// case, because they are looked up in lowered text.
const Purpose kPurposes[] = {
    {"storage_operations", {"storage", "store", "save", "db", "database", "insert", "update", "delete", "lomber"}},
    {"search_operations", {"search", "find", "query", "lookup", "retrieval", "retriever"}},
    {"encoding_operations", {"encoding", "encode", "embed", "vector", "token", "hash"}},
    {"llm_interactions", {"llm", "chat", "model", "prompt", "completion", "generate"}},
};

// format(value, ""): what an f-string shows.
nb::object shown(nb::handle v) {
    // A plain str is returned as it is; a str subclass goes through PyObject_Format because it may
    // define its own __format__. Either way the result is a str, which the %U conversions below
    // require.
    if (PyUnicode_CheckExact(v.ptr())) return nb::borrow(v);
    nb::str spec("");
    return br::owned(PyObject_Format(v.ptr(), spec.ptr()));
}

nb::list call_chain(nb::handle results) {
    nb::list lines;
    nb::str empty(""), unknown("unknown");
    nb::object arrow = br::owned(PyUnicode_FromString("  \xe2\x86\x92 "));  // two blanks, U+2192, one blank
    nb::int_ zero(0);
    nb::object it = br::owned(PyObject_GetIter(results.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object hit = nb::steal(p);
        nb::object chunk = get_or(hit, "chunk", nb::dict());
        nb::object fname = shown(base_name(get_or(hit, "file_path", empty)));
        nb::object name = shown(get_or(chunk, "name", unknown));
        nb::object start = shown(get_or(chunk, "start_line", zero));
        lines.append(br::owned(PyUnicode_FromFormat("%U:%U [line %U]", fname.ptr(), name.ptr(), start.ptr())));
        nb::object calls = get_or(chunk, "calls", nb::list());
        nb::object cit = br::owned(PyObject_GetIter(calls.ptr()));
        while (PyObject* c = PyIter_Next(cit.ptr())) {
            nb::object call = nb::steal(c);
            // A call map without a target or line shows the text None in that place, which is how
            // None formats.
            nb::object target = shown(get_or(call, "target", nb::none()));
            nb::object line = shown(get_or(call, "line", nb::none()));
            lines.append(br::owned(PyUnicode_FromFormat("%U%U [line %U]", arrow.ptr(), target.ptr(), line.ptr())));
        }
        // PyIter_Next returns null both at the end and on an error, so the two are told apart
        // here, before the outer loop makes further host calls with an exception pending.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return lines;
}

// Puts each hit into exactly one group and keeps the result order inside it. The five keys are
// created up front, so a purpose without hits still appears with an empty list.
nb::dict group_by_purpose(nb::handle results) {
    nb::dict groups;
    for (const Purpose& p : kPurposes) groups[p.key] = nb::list();
    groups["other"] = nb::list();
    // The word table as host strings, made anew for this call.
    std::vector<std::pair<nb::object, std::vector<nb::str>>> table;
    for (const Purpose& p : kPurposes) {
        std::vector<nb::str> words;
        for (const char* w : p.words) words.emplace_back(w);
        // The table refers to the same list objects as the groups map, so an append made through
        // the table shows in the returned map.
        table.emplace_back(groups[p.key], std::move(words));
    }
    nb::str empty(""), blank(" ");
    nb::object it = br::owned(PyObject_GetIter(results.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object hit = nb::steal(p);
        nb::object chunk = get_or(hit, "chunk", nb::dict());
        nb::object content = get_or(chunk, "content", empty);
        nb::object summary = get_or(chunk, "summary", empty);
        // The blank keeps the end of the content and the start of the summary from joining into a
        // word that neither of them holds.
        nb::object text = br::owned(PyNumber_Add(br::owned(PyNumber_Add(content.ptr(), blank.ptr())).ptr(), summary.ptr()));
        nb::object low = br::lower(text);
        nb::handle target = groups["other"];
        for (auto& [group, words] : table) {
            bool hit_word = false;
            for (const nb::str& w : words) {
                // This is a substring test, not a whole-word match: "restore" counts as "store",
                // and "feedback" counts as "db".
                int r = PySequence_Contains(low.ptr(), w.ptr());
                if (r < 0) throw nb::python_error();
                if (r) {
                    hit_word = true;
                    break;
                }
            }
            if (hit_word) {
                target = group;
                break;
            }
        }
        // target is a borrowed handle whose list the groups map keeps alive. The hit itself is
        // appended, so the results and the group share one object.
        br::check_status(PyList_Append(target.ptr(), hit.ptr()));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return groups;
}

nb::object search_codebase(const nb::handle* a) {
    nb::handle self = a[0];
    // The handles arrive untyped, so the type of self is checked by hand before its attributes are
    // used.
    if (!nb::isinstance<Pelvane>(self)) {
        std::string msg = "descriptor 'search_codebase' requires a 'Pelvane' object but received a '" +
                          br::py_type_name(self) + "'";
        throw nb::type_error(msg.c_str());
    }
    nb::handle agent_id = a[1], query = a[2], file_paths = a[4];
    br::arg_str(agent_id, "agent_id");
    br::arg_str(query, "query");
    nb::int_ top_k = br::arg_int_trunc(a[3], "top_k");
    br::arg_opt_list(file_paths, "file_paths");
    bool trace_calls = br::arg_truth(a[5]);
    std::optional<nb::str> group_by = br::arg_opt_str(a[6], "group_by");

    nb::object retriever = nb::getattr(self, "retriever");
    double start = perf_counter();
    nb::object answer = retriever.attr("search")(agent_id, query, "top_k"_a = top_k, "file_paths_filter"_a = file_paths);
    double end = perf_counter();
    // Reached only when the search returns, so a raising search leaves no timing. A search of 0.25
    // s is recorded as 250.0 ms; the call chain and grouping below are not part of it.
    record_perf(self, "search", (end - start) * 1000.0);

    if (trace_calls) {
        nb::object results = get_or(answer, "results", nb::list());
        set_item(answer, "call_chain", call_chain(results));
    }
    // Any other group_by text is accepted and adds nothing. An answer without "results" still gets
    // all five groups, empty.
    if (group_by && PyUnicode_CompareWithASCIIString(group_by->ptr(), "semantic_purpose") == 0) {
        nb::object results = get_or(answer, "results", nb::list());
        set_item(answer, "grouped_results", group_by_purpose(results));
    }
    return br::check_return_dict(answer);
}

}  // namespace

void bind_search(Methods& m) {
    m.emplace_back("search_codebase", [](Cls& cls) {
        // The parameters fill a[1] to a[6] in this order, so a change here needs the same change
        // of indices in search_codebase.
        br::def_method(cls, {"search_codebase -> dict",
                             "Search the indexed codebase with hybrid semantic + keyword search.\nAlias: get_mem.",
                             {"agent_id: str", "query: str", {"top_k: int", 5}, {"file_paths: list | None", nb::none()},
                              {"trace_calls: bool", false}, {"group_by: str | None", nb::none()}},
                             &search_codebase});
    });
}

}  // namespace brivane::pelvane
