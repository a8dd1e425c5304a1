// Snapshots of an agent's cached files in the history, and the folder
// statistics.
//
// A snapshot stages one memory blob per file context (its descriptor, never
// the file's text) and commits them.  The history's commit extends the tree of
// the agent's head, so every snapshot holds the entries of all the agent's
// earlier snapshots too.
//
// Every use of the history runs inside `guarded` (tarnwick.h): the agent id
// is checked first, the history lock spans the selection of the agent and its
// use, and a failure gives the operation's fallback after a warning is logged.
#include "tarnwick.h"

#include "bridge/log.h"

#include "bridge/args.h"
#include "bridge/json.h"

#include <climits>

namespace brivane::tarnwick {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// The caller must pass a str, because the length and data macros do not test the type.
// PyUnicode_READ handles each storage width, so non-ASCII text is read correctly and refused.
// Upper-case digits are refused too: "12ab" passes and "12AB" does not. An empty string passes, so
// callers have to settle that case first.
bool is_lower_hex(nb::handle s) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The SnapshotDescriptor: compact JSON of the seven keys, in this order.
nb::str descriptor(nb::handle rec) {
    // The fallbacks keep the seven keys present when a record lacks some of them, so descriptors
    // have one shape: a record without a line count is written with 0 and one without a language
    // with "".
    nb::str empty("");
    nb::int_ zero(0);
    nb::dict d;
    d["file_path"] = get_or(rec, "file_path", empty);
    d["file_name"] = get_or(rec, "file_name", empty);
    d["content_hash"] = get_or(rec, "content_hash", empty);
    d["language"] = get_or(rec, "language", empty);
    d["line_count"] = get_or(rec, "line_count", zero);
    d["size_bytes"] = get_or(rec, "size_bytes", zero);
    d["token_estimate"] = get_or(rec, "token_estimate", zero);
    br::DumpOptions o;
    o.default_str = true;
    return br::json_dumps_str(d, o);
}

}  // namespace

// ---------------------------------------------------------------- shared

bool agent_id_safe(nb::handle agent_id) {
    // The type test comes first because the macros below need a str. Just the whole names "." and
    // ".." are refused, so "..a" passes, while "a/b" fails at its second character.
    PyObject* o = agent_id.ptr();
    if (!PyUnicode_Check(o)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (n == 0 || PyUnicode_CompareWithASCIIString(o, ".") == 0 || PyUnicode_CompareWithASCIIString(o, "..") == 0)
        return false;
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '/' || c == '\\' || c == 0) return false;
    }
    return true;
}

// The logger is looked up under the class's own __module__, so the record carries the module's
// Python name. The values are handed over as arguments instead of being formatted here, which
// leaves the formatting to the logger.
void log_swallowed(const char* op, nb::handle agent_id, const nb::python_error& error) {
    nb::handle exc = error.value();
    nb::object logger = br::get_logger(nb::type<Tarnwick>().attr("__module__"));
    nb::object kind = nb::getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), "__name__");
    logger.attr("warning")("%s failed for agent %r: %s: %s", op, agent_id, kind, exc);
}

std::optional<nb::object> resolve_commit(nb::handle dag, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return std::nullopt;
    // The length decides the case: 0 passes through, 1 to 7 is refused, 8 to 63 is searched for as
    // a prefix, and 64 is taken as a full name. A full name is not looked up here, so whether such
    // a commit exists is left to the call that uses it.
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0) return nb::borrow(name);
    if (n < 8 || n > 64 || !is_lower_hex(name)) return std::nullopt;
    if (n == 64) return nb::borrow(name);
    // A prefix names the one commit of the agent's log that begins with it.
    nb::object log = dag.attr("log")("limit"_a = nb::int_(LLONG_MAX));
    // The search covers the log up to the largest limit and does not stop at the first hit, since
    // a later entry with the same prefix would make the name ambiguous.
    std::optional<nb::object> found;
    nb::object it = owned(PyObject_GetIter(log.ptr()));
    while (PyObject* i = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(i);
        nb::object sha = get_or(item, "sha", nb::none());
        if (!PyUnicode_Check(sha.ptr())) continue;
        // The direction -1 tests the start of the string. The result is 1 for a match, 0 for none
        // and -1 for an error, so the error has to be told apart before the value is used as a
        // truth value.
        Py_ssize_t r = PyUnicode_Tailmatch(sha.ptr(), name.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        if (r == 0) continue;
        // A second hit counts as ambiguous when its sha differs from the first; the same sha
        // listed twice still names one commit.
        if (found) {
            bool same = compare(*found, sha, Py_EQ);
            if (!same) return std::nullopt;  // ambiguous
            continue;
        }
        found = sha;
    }
    // PyIter_Next returns null both at the end and on an error. Without this test a walk that
    // broke off halfway would pass for a complete one; the other iterator loops end with the same
    // test.
    if (PyErr_Occurred()) throw nb::python_error();
    return found;
}

// ---------------------------------------------------------------- operations

static nb::object commit_snapshot(nb::handle self, nb::handle agent_id, nb::handle message) {
    // The argument tests and the opening of the history stand outside guarded, so their errors
    // reach the caller. Failures after that point, reading the store included, are logged and give
    // None.
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(message, "message");
    nb::object dag = open_dag(t);
    if (dag.is_none()) return nb::none();
    return guarded(t, "commit_snapshot", agent_id, nb::none(), [&]() -> nb::object {
        // The agent has to be selected before the staging list is cleared and filled, because the
        // history works on its current agent.
        dag.attr("set_agent")(agent_id);
        dag.attr("reset")();  // drops what an earlier failed snapshot left staged
        nb::object contexts = load_list(t, agent_id, "file_contexts");
        nb::object stage = dag.attr("add");
        nb::str memory_type("coding_context"), empty("");
        nb::float_ importance(0.7);
        nb::object it = owned(PyObject_GetIter(contexts.ptr()));
        // One add call is made per record, and the commit follows once the walk has ended cleanly.
        // If the third record fails, two stay staged without a commit, and the reset of the next
        // snapshot drops them. An empty cache skips the loop and still reaches the commit.
        while (PyObject* r = PyIter_Next(it.ptr())) {
            nb::object rec = nb::steal(r);
            nb::dict metadata;
            nb::dict kw;
            kw["content"] = descriptor(rec);
            kw["memory_type"] = memory_type;
            kw["importance"] = importance;
            kw["tags"] = get_or(rec, "keywords", nb::list());
            metadata["file_path"] = get_or(rec, "file_path", empty);
            metadata["language"] = get_or(rec, "language", empty);
            kw["metadata"] = metadata;
            call_kw(stage, kw);
        }
        if (PyErr_Occurred()) throw nb::python_error();
        nb::dict kw;
        kw["message"] = message;
        // For the agent "a1" the author reads "agent:a1".
        kw["author"] = concat("agent:", agent_id);
        return call_kw(dag.attr("commit"), kw);
    });
}

static nb::object get_history(nb::handle self, nb::handle agent_id, nb::handle limit) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    nb::int_ lim = br::arg_int_trunc(limit, "limit");
    nb::object dag = open_dag(t);
    if (dag.is_none()) return nb::list();
    nb::object r = guarded(t, "get_history", agent_id, nb::list(), [&]() -> nb::object {
        dag.attr("set_agent")(agent_id);
        return dag.attr("log")("limit"_a = lim);
    });
    // This check runs after guarded has returned, so an error it raises goes to the caller instead
    // of becoming the empty list.
    return br::check_return_list(r);
}

// get_snapshot answers with this map when the name matches no single commit. That keeps an unknown
// name apart from None, which stands for a history that is absent or has failed.
static nb::object commit_not_found() {
    nb::dict err;
    err["error"] = "Commit not found";
    return err;
}

static nb::object get_snapshot(nb::handle self, nb::handle agent_id, nb::handle commit_sha) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(commit_sha, "commit_sha");
    nb::object dag = open_dag(t);
    if (dag.is_none()) return nb::none();
    nb::object r = guarded(t, "get_snapshot", agent_id, nb::none(), [&]() -> nb::object {
        dag.attr("set_agent")(agent_id);
        // An empty name comes back as "" and not as nullopt, so it is passed on to export_state as
        // it is.
        std::optional<nb::object> sha = resolve_commit(dag, commit_sha);
        if (!sha) return commit_not_found();
        return dag.attr("export_state")(*sha);
    });
    return br::check_return_dict(r);
}

static nb::object get_diff(nb::handle self, nb::handle agent_id, nb::handle sha_a, nb::handle sha_b) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(sha_a, "sha_a");
    br::arg_str(sha_b, "sha_b");
    nb::object dag = open_dag(t);
    if (dag.is_none()) return nb::none();
    nb::object r = guarded(t, "get_diff", agent_id, nb::none(), [&]() -> nb::object {
        dag.attr("set_agent")(agent_id);
        // Both names are resolved and compared under one hold of the history lock, so another
        // thread using this Tarnwick cannot select a different agent in between. Unlike
        // get_snapshot, a name that does not resolve gives None here, without an error map.
        std::optional<nb::object> a = resolve_commit(dag, sha_a);
        if (!a) return nb::none();
        std::optional<nb::object> b = resolve_commit(dag, sha_b);
        if (!b) return nb::none();
        return dag.attr("diff")(*a, *b);
    });
    return br::check_return_dict(r);
}

static nb::dict get_stats(nb::handle self, nb::handle agent_id) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    // Both lists are read outside guarded, so a failing store raises. A failing history further
    // down just turns the snapshot count into 0.
    nb::object contexts = load_list(t, agent_id, "file_contexts");
    nb::object sessions = load_list(t, agent_id, "coding_sessions");

    // One walk gives the per-language sums and the two grand totals: each is
    // its own sum from the integer 0 in list order, with the stored values
    // added unconverted.
    nb::dict by_language;
    nb::object total_bytes = nb::int_(0), total_tokens = nb::int_(0);
    nb::str other("other");
    nb::int_ zero(0), one(1);
    Py_ssize_t files = 0;
    nb::object it = owned(PyObject_GetIter(contexts.ptr()));
    while (PyObject* r = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(r);
        ++files;
        nb::object lang = get_or(rec, "language", other);
        // A null result means either a missing key or an error, for example a language value that
        // cannot be hashed, so the error state is tested before a new entry is made.
        PyObject* slot = PyDict_GetItemWithError(by_language.ptr(), lang.ptr());  // borrowed
        if (!slot && PyErr_Occurred()) throw nb::python_error();
        nb::object entry;
        if (slot) {
            // The entry is the same dict that by_language holds, in both branches, so the updates
            // below need no writing back.
            entry = nb::borrow(slot);
        } else {
            nb::dict fresh;
            fresh["count"] = zero;
            fresh["total_bytes"] = zero;
            fresh["total_tokens"] = zero;
            by_language[lang] = fresh;
            entry = fresh;
        }
        nb::object size = get_or(rec, "size_bytes", zero);
        nb::object tokens = get_or(rec, "token_estimate", zero);
        // Two "python" records of 100 and 50 bytes take this entry from 0 to count 2 and
        // total_bytes 150. The numbers are added as Python objects, so large sums do not overflow.
        entry["count"] = add(entry["count"], one);
        entry["total_bytes"] = add(entry["total_bytes"], size);
        entry["total_tokens"] = add(entry["total_tokens"], tokens);
        total_bytes = add(total_bytes, size);
        total_tokens = add(total_tokens, tokens);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    Py_ssize_t session_count = PyObject_Length(sessions.ptr());
    if (session_count < 0) throw nb::python_error();

    nb::object dag = open_dag(t);
    nb::object snapshots = nb::int_(0);
    if (!dag.is_none()) {
        // The count is the length of a log asked for with a limit of 100, so it is a capped figure
        // and not the full length of a longer history.
        snapshots = guarded(t, "get_stats", agent_id, nb::int_(0), [&]() -> nb::object {
            dag.attr("set_agent")(agent_id);
            nb::object log = dag.attr("log")("limit"_a = 100);
            Py_ssize_t n = PyObject_Length(log.ptr());
            if (n < 0) throw nb::python_error();
            return nb::int_(n);
        });
    }

    nb::dict files_map, sessions_map, snapshots_map, out;
    files_map["total"] = nb::int_(files);
    files_map["by_language"] = by_language;
    sessions_map["total"] = nb::int_(session_count);
    snapshots_map["total"] = snapshots;
    // This flag tells a missing history from an empty one: total is 0 in both cases, but the flag
    // is false only when no history could be opened. A count that failed shows 0 with the flag
    // true.
    snapshots_map["kelmora_available"] = nb::bool_(!dag.is_none());
    out["agent_id"] = agent_id;
    out["files"] = files_map;
    out["sessions"] = sessions_map;
    out["snapshots"] = snapshots_map;
    out["total_size_bytes"] = total_bytes;
    out["total_token_estimate"] = total_tokens;
    return out;
}

void bind_snapshots(nb::class_<Tarnwick>& cls) {
    // Arguments marked none() let None through nanobind's own matching, so that arg_str and the
    // other argument tests of the function decide how it is refused.
    cls.def("commit_snapshot", &commit_snapshot, "agent_id"_a.none(), "message"_a.none() = "Coding context snapshot",
            nb::sig("def commit_snapshot(self, agent_id: str, message: str = 'Coding context snapshot') -> str | None"),
            "Record a snapshot of the agent's cached files; returns the commit's sha, or None.");
    cls.def("get_history", &get_history, "agent_id"_a.none(), "limit"_a.none() = 10,
            nb::sig("def get_history(self, agent_id: str, limit: int = 10) -> list"),
            "The agent's snapshots, newest first.");
    cls.def("get_snapshot", &get_snapshot, "agent_id"_a.none(), "commit_sha"_a.none(),
            nb::sig("def get_snapshot(self, agent_id: str, commit_sha: str) -> dict | None"),
            "The exported state of one snapshot, named by its sha or a listed prefix.");
    cls.def("get_diff", &get_diff, "agent_id"_a.none(), "sha_a"_a.none(), "sha_b"_a.none(),
            nb::sig("def get_diff(self, agent_id: str, sha_a: str, sha_b: str) -> dict | None"),
            "The entries added and removed between two snapshots.");
    cls.def("get_stats", &get_stats, "agent_id"_a.none(),
            nb::sig("def get_stats(self, agent_id: str) -> dict"),
            "Counts and sums of the agent's cached files, sessions and snapshots.");
}

}  // namespace brivane::tarnwick
