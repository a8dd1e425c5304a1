// Search depth, the symbolic filter, generated queries, reflection and the two
// pass-through searches.
//
// Scores are combined with the host's number protocol (a missing score is the
// int 0), so a hit whose score is an int, a float or another number type gets
// the value the host gives.  Sorting is stable, highest score first: with
// plain float and int scores it runs natively on doubles (exact while the ints
// fit a double's mantissa and no score is NaN); any other key goes through
// the host's sorted() so the order is the host's.
#include "brembel.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/py.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <vector>

namespace brivane::brembel {

namespace br = brivane::bridge;

namespace {

// Both pointers are strong references taken with release() and not given back, so they stay usable
// for as long as the process calls into the host.
struct Host {
    PyObject* fromisoformat;  // datetime.datetime.fromisoformat
    PyObject* sorted;         // builtins.sorted
};

const Host& host() {
    // The static is filled on the first call. If an import or attribute lookup throws, the static
    // stays uninitialised and the next call tries again.
    static const Host h = [] {
        Host r;
        nb::module_ dt = nb::module_::import_("datetime");
        r.fromisoformat = nb::object(dt.attr("datetime").attr("fromisoformat")).release().ptr();
        r.sorted = nb::object(nb::module_::import_("builtins").attr("sorted")).release().ptr();
        return r;
    }();
    return h;
}

nb::object zero() { return nb::int_(0); }

bool less(nb::handle a, nb::handle b) {
    // The comparison may run a score or date type's own code; a result of -1 means it raised, and
    // the pending host error is rethrown rather than read as true.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

Py_ssize_t size_of(nb::handle v) {
    Py_ssize_t n = PyObject_Size(v.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// datetime.fromisoformat(text).date()
nb::object iso_date(nb::handle text) {
    // Taking the date drops the time and the offset without converting between zones, so a text
    // stamped 23:30 at +00:00 counts for the day written in it.
    nb::object dt = br::owned(PyObject_CallOneArg(host().fromisoformat, text.ptr()));
    return br::call_method(dt, keys().m_date, {});
}

// A plain dict of the hit's top level (dict(hit)).
nb::object shallow_copy(nb::handle hit) {
    // Dict subclasses take this branch too and come out as plain dicts. Nested values such as the
    // persons list stay shared with the original hit; only top-level keys can be set without
    // touching it.
    if (PyDict_Check(hit.ptr())) return br::owned(PyDict_Copy(hit.ptr()));
    return br::owned(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), hit.ptr()));
}

// [p.lower() for p in values]
nb::object lowered(nb::handle values) {
    nb::list out;
    for (nb::handle p : values) out.append(br::lower(p));
    return out;
}

// A score as a double when the comparison of doubles orders it as the host does.
bool native_key(PyObject* v, double& out) {
    // Exact floats only, since a subclass may define its own comparison. NaN is refused because it
    // would break the strict ordering that std::stable_sort requires.
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return !std::isnan(out);
    }
    if (PyLong_CheckExact(v) || PyBool_Check(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        // An int too large for long long sets overflow and sends the whole sort down the host
        // path.
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        // Beyond 2^53 neighbouring ints can share one double: 2^53 + 1 would become 2^53, and two
        // different scores would look equal.
        constexpr long long kExact = 1LL << 53;
        if (x > kExact || x < -kExact) return false;
        out = double(x);
        return true;
    }
    return false;
}

}  // namespace

// The list must be a real list, as the size macros do not check. The result is an index order
// computed over the scores, then applied to the items in one step, so a comparison that raises
// leaves the list as it was.
void sort_by_score(nb::handle list) {
    PyObject* l = list.ptr();
    // Everything works on a snapshot of the items; the list gets the sorted
    // items back only when nothing changed its length meanwhile.
    nb::object items = br::owned(PyList_GetSlice(l, 0, PyList_GET_SIZE(l)));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::list scores;
    nb::object z = zero();
    // Scores are read once, before any comparison, so both sort paths see the same keys. The
    // return for fewer than two items comes after this, so a lone hit whose lookup fails still
    // raises.
    for (Py_ssize_t i = 0; i < n; ++i) scores.append(get_or(PyList_GET_ITEM(items.ptr(), i), keys().hybrid_score, z));
    if (n < 2) return;

    std::vector<Py_ssize_t> order(static_cast<size_t>(n), 0);
    std::vector<double> d(static_cast<size_t>(n));
    bool native = true;
    // One unsuitable score stops the scan and the doubles gathered so far go unused; the two kinds
    // of key are not mixed in one sort.
    for (Py_ssize_t i = 0; i < n && native; ++i) native = native_key(PyList_GET_ITEM(scores.ptr(), i), d[size_t(i)]);
    if (native) {
        std::iota(order.begin(), order.end(), Py_ssize_t(0));
        // Indices are sorted rather than items, and equal scores keep their order: 0.4, 0.9, 0.4
        // gives the order 1, 0, 2.
        std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) { return d[size_t(a)] > d[size_t(b)]; });
    } else {
        // sorted(range(n), key=scores.__getitem__, reverse=True): the host's order.
        nb::object idx = br::owned(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), nb::int_(n).ptr()));
        nb::object getter = scores.attr("__getitem__");
        nb::object kwnames = nb::make_tuple(nb::handle(keys().key), nb::handle(keys().reverse));
        // The empty first slot belongs to the vectorcall offset flag, which lets the callee
        // overwrite the entry before the arguments. After the one positional argument, the values
        // must follow the order of kwnames: key, then reverse. The host's reverse sort also keeps
        // ties in their original order.
        PyObject* args[] = {nullptr, idx.ptr(), getter.ptr(), Py_True};
        nb::object got = br::owned(PyObject_Vectorcall(host().sorted, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                       kwnames.ptr()));
        for (Py_ssize_t i = 0; i < n; ++i) order[size_t(i)] = PyLong_AsSsize_t(PyList_GET_ITEM(got.ptr(), i));
    }
    // The new list takes its own reference to each item, because PyList_SET_ITEM steals one while
    // the snapshot still holds its own.
    nb::object sorted_items = br::owned(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(sorted_items.ptr(), i, Py_NewRef(PyList_GET_ITEM(items.ptr(), order[size_t(i)])));
    // Reading or comparing scores can run host code that reaches this list, and a slice assignment
    // based on a stale length would drop or misplace items.
    if (PyList_GET_SIZE(l) != n) throw nb::value_error("list modified during sort");
    br::check_status(PyList_SetSlice(l, 0, n, sorted_items.ptr()));
}

// The depth grows with complexity but stays between base_k and three times base_k for a positive
// base. With base_k 5, a complexity of 0.5 gives 7.5, cut to 7; a complexity of 3 gives 20, capped
// at 15; a negative complexity falls back to 5. A missing complexity counts as 0.5.
nb::object compute_dynamic_k(nb::handle query_analysis, nb::handle base_k) {
    br::arg_dict(query_analysis, "query_analysis");
    nb::int_ k = br::arg_int_trunc(base_k, "base_k");
    nb::float_ half(0.5);
    nb::object c = get_or(query_analysis, keys().complexity, half);
    // int(base_k * (1 + 1.0 * complexity))
    nb::float_ one_f(1.0);
    nb::int_ one(1), three(3);
    nb::object f = br::owned(PyNumber_Multiply(one_f.ptr(), c.ptr()));
    f = br::owned(PyNumber_Add(one.ptr(), f.ptr()));
    f = br::owned(PyNumber_Multiply(k.ptr(), f.ptr()));
    nb::object k_dyn = br::owned(PyNumber_Long(f.ptr()));
    nb::object ceiling = br::owned(PyNumber_Multiply(three.ptr(), k.ptr()));
    // max(base_k, min(k_dyn, 3 * base_k))
    nb::object m = less(ceiling, k_dyn) ? ceiling : k_dyn;
    return less(k, m) ? m : nb::object(k);
}

// Boosting comes before the time window and the sort comes last, so the returned order reflects
// the boosted scores. The caller's list and its hits are left unchanged: the list is sliced first,
// and a hit is copied before its score is raised.
nb::object apply_symbolic_filter(nb::handle results, nb::handle query_analysis) {
    br::arg_list(results, "results");
    br::arg_dict(query_analysis, "query_analysis");
    const Keys& k = keys();
    nb::object working = br::owned(PyList_GetSlice(results.ptr(), 0, PyList_GET_SIZE(results.ptr())));

    nb::object persons = get_or(query_analysis, k.persons, nb::list());
    if (br::truthy(persons)) {
        nb::object wanted = lowered(persons);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(working.ptr()); ++i) {
            nb::handle hit = PyList_GET_ITEM(working.ptr(), i);
            nb::object named = get_or(hit, k.persons, nb::none());
            // A hit whose persons are null names nobody.
            nb::object have = named.is_none() ? nb::object(nb::list()) : lowered(named);
            long long count = 0;
            // Each query person found in the hit counts once, compared as a whole lower-case name
            // and not as a substring. A hit scored 0.5 that names two of the query's persons ends
            // at 0.9.
            for (nb::handle p : wanted) {
                int in = PySequence_Contains(have.ptr(), p.ptr());
                if (in < 0) throw nb::python_error();
                count += in;
            }
            // A hit without a match stays the original object, with its score neither copied nor
            // filled in.
            if (count == 0) continue;
            nb::object boosted = shallow_copy(hit);
            nb::object old = get_or(hit, k.hybrid_score, zero());
            nb::float_ add(0.2 * double(count));
            nb::object score = br::owned(PyNumber_Add(old.ptr(), add.ptr()));
            br::check_status(PyObject_SetItem(boosted.ptr(), k.hybrid_score, score.ptr()));
            // PyList_SetItem takes over the copy and drops the list's reference to the original,
            // so the borrowed hit must not be used after this line.
            br::check_status(PyList_SetItem(working.ptr(), i, boosted.release().ptr()));
        }
    }

    nb::object time_filter = get_or(query_analysis, k.time_filter, nb::none());
    if (br::truthy(time_filter)) {
        // The filter's own dates first: a missing or unreadable bound raises here.
        nb::object start = iso_date(br::owned(PyObject_GetItem(time_filter.ptr(), k.start)));
        nb::object end = iso_date(br::owned(PyObject_GetItem(time_filter.ptr(), k.end)));
        nb::list kept;
        for (nb::handle hit : working) {
            nb::object ts = get_or(hit, k.created_at, nb::none());
            // An empty or null created_at falls through to timestamp. A hit with neither, or with
            // a stamp that is not text, cannot be placed in time and is kept.
            if (!br::truthy(ts)) ts = get_or(hit, k.timestamp, nb::none());
            if (!br::truthy(ts) || !PyUnicode_Check(ts.ptr())) {
                kept.append(hit);
                continue;
            }
            // Older host versions of fromisoformat reject a trailing Z, so it is rewritten as an
            // explicit zero offset before parsing.
            nb::object text = br::owned(PyUnicode_Replace(ts.ptr(), keys().z_suffix, keys().utc_offset, -1));
            nb::object day;
            try {
                day = iso_date(text);
            } catch (nb::python_error& e) {
                // Only a ValueError means an unreadable date; other errors travel on to the
                // caller.
                if (!e.matches(PyExc_ValueError)) throw;
                kept.append(hit);  // not a date: kept
                continue;
            }
            // Both bounds are inclusive and whole days are compared, so a hit stamped late on the
            // window's last day stays.
            if (!less(day, start) && !less(end, day)) kept.append(hit);
        }
        working = kept;
    }
    sort_by_score(working);
    return working;
}

// The queries come from the analysis alone; the original query and the current results are only
// checked for type. Keywords "budget", "q3", "review" and one person yield "budget", "review",
// "budget q3" and the person, and the final cut to three drops the person.
nb::object generate_additional_queries(nb::handle original_query, nb::handle query_analysis,
                                       nb::handle current_results) {
    br::arg_str(original_query, "original_query");
    br::arg_dict(query_analysis, "query_analysis");
    br::arg_list(current_results, "current_results");
    const Keys& k = keys();
    nb::list queries;
    nb::object keywords = get_or(query_analysis, k.keywords, nb::list());
    // Without keywords the answer is empty even when the analysis has persons, which ends the
    // reflection loop.
    if (!br::truthy(keywords)) return queries;
    // Only the first three keywords are considered, and a short one is skipped without a later one
    // taking its place.
    for (nb::handle kw : br::cut(keywords, 3))
        if (size_of(kw) > 3) queries.append(kw);
    if (size_of(keywords) >= 2) {
        // f"{keywords[0]} {keywords[1]}"
        nb::object a = br::owned(PyObject_Format(nb::object(keywords[0]).ptr(), keys().empty));
        // Formatting with an empty specification gives the same text as an f-string, so a keyword
        // that is not a string still yields one for the concatenation.
        nb::object b = br::owned(PyObject_Format(nb::object(keywords[1]).ptr(), keys().empty));
        nb::object ab = br::owned(PyUnicode_Concat(a.ptr(), keys().space));
        queries.append(br::owned(PyUnicode_Concat(ab.ptr(), b.ptr())));
    }
    nb::object persons = get_or(query_analysis, k.persons, nb::list());
    for (nb::handle p : br::cut(persons, 2)) queries.append(p);
    return br::cut(queries, 3);
}

// Each round asks for extra queries, runs them all and appends hits with new ids. The target is
// tested only between rounds, so the result can be longer than target_k; retrieve does the final
// cut. If no round runs, the initial order is returned as it came.
nb::object retrieve_with_reflection(nb::handle self, nb::handle agent_id, nb::handle original_query,
                                    nb::handle memories, nb::handle initial_results, nb::handle query_analysis,
                                    nb::handle target_k) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(original_query, "original_query");
    br::arg_list(memories, "memories");
    br::arg_list(initial_results, "initial_results");
    br::arg_dict(query_analysis, "query_analysis");
    nb::int_ target = br::arg_int_trunc(target_k, "target_k");
    const Keys& k = keys();

    nb::list results = nb::borrow<nb::list>(
        br::owned(PyList_GetSlice(initial_results.ptr(), 0, PyList_GET_SIZE(initial_results.ptr()))));
    // Ids already present block duplicates. An initial hit without an id stays in the results but
    // is not tracked.
    nb::object seen = br::owned(PySet_New(nullptr));
    for (nb::handle hit : results) {
        nb::object id = get_or(hit, k.id, nb::none());
        if (br::truthy(id)) br::check_status(PySet_Add(seen.ptr(), id.ptr()));
    }

    // range(config.max_reflection_rounds)
    nb::object rounds_obj = br::owned(PyNumber_Index(br::attr(br::attr(self, k.config), k.max_reflection_rounds).ptr()));
    int overflow = 0;
    long long rounds = PyLong_AsLongLongAndOverflow(rounds_obj.ptr(), &overflow);
    if (rounds == -1 && PyErr_Occurred()) throw nb::python_error();
    // A huge round count is clamped to the largest loop bound; a hugely negative one leaves rounds
    // at -1, so the loop does not run.
    if (overflow > 0) rounds = LLONG_MAX;
    nb::float_ damping(0.9);
    nb::object z = zero();
    for (long long round = 0; round < rounds; ++round) {
        nb::int_ have(PyList_GET_SIZE(results.ptr()));
        if (!less(have, target)) break;
        nb::object queries = br::call_method(self, k.m_generate_additional_queries, {original_query, query_analysis, results});
        if (!br::truthy(queries)) break;
        for (nb::handle q : queries) {
            nb::object search = br::attr(br::attr(self, k.yarbow), k.hybrid_search);
            nb::object sw = br::attr(br::attr(self, k.config), k.semantic_weight);
            nb::object kw = br::attr(br::attr(self, k.config), k.keyword_weight);
            // These searches go only as deep as the target, not to the enlarged depth of the first
            // search.
            nb::object hits = br::call_with(search, {},
                                            {{k.agent_id, agent_id},
                                             {k.query, q},
                                             {k.memories, memories},
                                             {k.top_k, target},
                                             {k.semantic_weight, sw},
                                             {k.keyword_weight, kw}});
            for (nb::handle hit : hits) {
                nb::object id = get_or(hit, k.id, nb::none());
                // A hit without an id could not be told from a duplicate, so it is dropped.
                if (!br::truthy(id)) continue;
                int in = PySet_Contains(seen.ptr(), id.ptr());
                if (in < 0) throw nb::python_error();
                if (in) continue;
                nb::object old = get_or(hit, k.hybrid_score, z);
                // Hits found by a generated query count for a tenth less: 0.8 becomes 0.72. A hit
                // seen before was skipped above and keeps the score it already had.
                nb::object score = br::owned(PyNumber_Multiply(damping.ptr(), old.ptr()));
                br::check_status(PyObject_SetItem(hit.ptr(), k.hybrid_score, score.ptr()));
                results.append(hit);
                br::check_status(PySet_Add(seen.ptr(), id.ptr()));
            }
        }
        // Sorting after each round means the next call for queries receives the results best
        // first.
        sort_by_score(results);
    }
    return results;
}

namespace {

// Slot 0 is the instance, so the declared parameters start at 1. No analysis, boost or reflection
// takes part here.
nb::object search_semantic_only(const nb::handle* a) {
    const Keys& k = keys();
    br::arg_str(a[1], "agent_id");
    br::arg_str(a[2], "query");
    br::arg_list(a[3], "memories");
    nb::int_ top_k = br::arg_int_trunc(a[4], "top_k");
    nb::object search = br::attr(br::attr(a[0], k.yarbow), k.semantic_search);
    return br::check_return_list(
        br::call_with(search, {}, {{k.agent_id, a[1]}, {k.query, a[2]}, {k.memories, a[3]}, {k.top_k, top_k}}));
}

// This search takes no agent_id, so its argument slots sit one lower than in the semantic one.
nb::object search_keyword_only(const nb::handle* a) {
    const Keys& k = keys();
    br::arg_str(a[1], "query");
    br::arg_list(a[2], "memories");
    nb::int_ top_k = br::arg_int_trunc(a[3], "top_k");
    nb::object search = br::attr(br::attr(a[0], k.yarbow), k.keyword_search);
    return br::check_return_list(br::call_with(search, {}, {{k.query, a[1]}, {k.memories, a[2]}, {k.top_k, top_k}}));
}

}  // namespace

// Registering these on the class is what lets retrieve and the reflection loop reach them through
// the instance. The lambdas drop a[0] where the operation needs no instance; reflection passes it
// on to read the store and the configuration.
void bind_refine(nb::handle cls) {
    using br::def_method;
    def_method(cls, {"_compute_dynamic_k", "The hybrid search depth for a query's complexity and a base depth.",
                     {"query_analysis", "base_k"},
                     [](const nb::handle* a) { return compute_dynamic_k(a[1], a[2]); }});
    def_method(cls, {"_apply_symbolic_filter", "Boost hits naming the query's persons, keep those in its time window, sort.",
                     {"results", "query_analysis"},
                     [](const nb::handle* a) { return apply_symbolic_filter(a[1], a[2]); }});
    def_method(cls, {"_retrieve_with_reflection", "Widen the results with searches for generated queries.",
                     {"agent_id", "original_query", "memories", "initial_results", "query_analysis", "target_k"},
                     [](const nb::handle* a) { return retrieve_with_reflection(a[0], a[1], a[2], a[3], a[4], a[5], a[6]); }});
    def_method(cls, {"_generate_additional_queries", "Up to three extra queries from a query's keywords and persons.",
                     {"original_query", "query_analysis", "current_results"},
                     [](const nb::handle* a) { return generate_additional_queries(a[1], a[2], a[3]); }});
    def_method(cls, {"search_semantic_only -> list[dict]", "The vector store's semantic search, unchanged.",
                     {"agent_id: str", "query: str", "memories: list[dict]", {"top_k: int", 5}}, &search_semantic_only});
    def_method(cls, {"search_keyword_only -> list[dict]", "The vector store's keyword search, unchanged.",
                     {"query: str", "memories: list[dict]", {"top_k: int", 5}}, &search_keyword_only});
}

}  // namespace brivane::brembel
