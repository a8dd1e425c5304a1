// The class Pelvane: constructor, timing tracker and profile, the operations
// that pass a component's answer through, the folder listing, snapshots and
// the backward-compatible aliases.
#include "pelvane.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "bridge/args.h"
#include "bridge/classes.h"
#include "bridge/errors.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"

namespace brivane::pelvane {

namespace br = brivane::bridge;
using namespace nb::literals;

// ---------------------------------------------------------------- host helpers

namespace {
PyObject* g_home = nullptr;  // a strong reference kept for the life of the process
}

// Null until set_home_module has run. The constructor and import_sibling both start from this
// handle, so the module must be registered before either is used.
nb::handle home_module() { return nb::handle(g_home); }
// The first module registered stays: a later call changes nothing. release() hands the borrowed
// reference over to the raw pointer, so no wrapper destructor drops it.
void set_home_module(nb::handle m) {
    if (!g_home) g_home = nb::borrow(m).release().ptr();
}

// Nothing is cached here, so the lookup is repeated at each call. ingest_file uses this to fetch
// detect_language and Scarvel from "scarvel" while it runs, not when the class is bound.
nb::object import_sibling(const char* module, const char* attr) {
    return br::import_name(br::import_sibling(home_module(), module), attr);
}


// Seconds on Python's performance counter. Its zero point has no meaning, so only the difference
// of two readings is useful; ingest_file multiplies that difference by 1000 to get milliseconds.
double perf_counter() {
    PyTime_t t;
    br::check_status(PyTime_PerfCounter(&t));
    return PyTime_AsSecondsDouble(t);
}

// Goes through the Python attribute instead of calling record_perf_impl directly, so a subclass or
// instance that replaces _record_perf receives the timings made in C++ too.
void record_perf(nb::handle self, const char* op, double elapsed_ms) {
    nb::getattr(self, "_record_perf")(op, nb::float_(elapsed_ms));
}

// The part after the last slash. Objects that are not str go to os.path.basename, which also
// handles bytes and path-like objects.
nb::object base_name(nb::handle path) {
    PyObject* p = path.ptr();
    if (!PyUnicode_Check(p)) return nb::module_::import_("os.path").attr("basename")(path);
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    // Direction -1 searches from the end. For "a/b.py" it finds 1 and the substring starts at 2,
    // giving "b.py". With no slash it returns -1, so the substring starts at 0 and the whole name
    // comes back; "a/" gives an empty string. -2 means a Python error is set.
    Py_ssize_t i = PyUnicode_FindChar(p, '/', 0, n, -1);
    if (i == -2) throw nb::python_error();
    return br::owned(PyUnicode_Substring(p, i + 1, n));
}

// The common shape of an answer that reports a failure as data. Callers return it in place of
// raising, so code that reads an answer has to look at "status".
nb::dict error_map(nb::handle message) {
    nb::dict d;
    d["status"] = "error";
    d["message"] = message;
    return d;
}
nb::dict error_map(const char* message) { return error_map(nb::str(message)); }

// Runs body and returns nothing when it succeeds. When report_ordinary hands over a Python error,
// the result is an error map whose message is the prefix followed by str(exception): with
// "Auto-chunking failed: ", a ValueError("bad") reads "Auto-chunking failed: bad". Results of body
// have to leave through its captures, as ingest_file does with its chunks.
std::optional<nb::dict> error_map_of(const char* prefix, const std::function<void()>& body) {
    std::optional<nb::dict> out;
    br::report_ordinary(body, [&](nb::python_error& e) {
        nb::object text = br::owned(PyObject_Str(e.value().ptr()));
        out = error_map(br::concat(prefix, text));
    });
    return out;
}

// ---------------------------------------------------------------- operations

namespace {

// Reads the attribute afresh at each operation, so a component replaced on the instance after
// construction is the one used.
nb::object component(nb::handle self, const char* name) { return nb::getattr(self, name); }

// These four keys decide what can be timed: record_perf_impl drops a name that has no entry. Each
// operation gets its own inner dict, since a shared one would mix their counts.
nb::dict new_tracker() {
    nb::dict t;
    for (const char* op : {"indexing", "retrieval", "search", "embedding"}) {
        nb::dict e;
        e["total_ms"] = nb::int_(0);
        e["count"] = nb::int_(0);
        e["last_ms"] = nb::int_(0);
        t[op] = e;
    }
    return t;
}

// Builds the components and hangs them on the Python instance as attributes. The classes are
// looked up by name on the home module at this moment, so they must be present there by the first
// construction, not when Pelvane is bound.
void init(nb::pointer_and_handle<Pelvane> self, nb::handle root_path) {
    // Checked before the placement new, so a rejected argument leaves no C++ object behind in the
    // instance.
    br::arg_str(root_path, "root_path");
    // nanobind passes uninitialised storage to an __init__ written this way; the C++ object has to
    // be constructed in place here.
    new (self.p) Pelvane();
    nb::handle mod = home_module();
    // The store and yarbow come first because the builder and the retriever take both and lomber
    // takes the store. They must receive these same objects, so that what the builder writes is
    // what the others read.
    nb::object store = mod.attr("CodingContextStore")("root_path"_a = root_path);
    nb::setattr(self.h, "store", store);
    nb::object yarbow = mod.attr("Nimbrel")("root_path"_a = root_path);
    nb::setattr(self.h, "yarbow", yarbow);
    nb::setattr(self.h, "builder", mod.attr("Ottrin")(store, yarbow));
    nb::setattr(self.h, "retriever", mod.attr("Quembly")(store, yarbow));
    nb::setattr(self.h, "lomber", mod.attr("Tarnwick")(store));
    // Timings belong to the instance and start from zero with each construction; nothing here
    // saves them.
    nb::setattr(self.h, "_perf_tracker", new_tracker());
}

// round(x, 1) as the host rounds: exact floats here, anything else by the host.
nb::object round1(nb::handle x) {
    // The exact check leaves out float subclasses, whose own rounding could differ. As an example,
    // 9.88 becomes 9.9.
    if (PyFloat_CheckExact(x.ptr())) return nb::float_(br::py_round(PyFloat_AS_DOUBLE(x.ptr()), 1));
    return nb::module_::import_("builtins").attr("round")(x, 1);
}

// Adds one duration to an operation's entry by reading, adding and storing back. From a fresh
// entry, 12.5 and then 7.26 give total_ms 19.76, count 2 and last_ms 7.3: the total keeps full
// precision and only the last value is rounded, so rounding errors do not pile up in the average.
void record_perf_impl(nb::handle self, nb::handle op, nb::handle elapsed_ms) {
    br::arg_str(op, "op");
    nb::float_ ms(br::arg_float(elapsed_ms, "elapsed_ms"));
    nb::object tracker = component(self, "_perf_tracker");
    nb::object entry;
    // Only an exact dict takes the direct lookup. A subclass or another mapping put in
    // _perf_tracker is asked through its own get method, so its overrides count.
    if (PyDict_CheckExact(tracker.ptr())) {
        PyObject* v = nullptr;
        // PyDict_GetItemRef yields a new strong reference, hence the steal below, or null when the
        // key is absent, which becomes None just as get() would answer.
        br::check_status(PyDict_GetItemRef(tracker.ptr(), op.ptr(), &v));
        entry = v ? nb::steal(v) : nb::none();
    } else {
        entry = tracker.attr("get")(op);
    }
    // An unknown operation gives None and is ignored without an error; no entry is created for it.
    // An empty entry is skipped as well.
    if (!br::truthy(entry)) return;
    set_item(entry, "total_ms", br::owned(PyNumber_Add(get_item(entry, "total_ms").ptr(), ms.ptr())));
    nb::int_ one(1);
    set_item(entry, "count", br::owned(PyNumber_Add(get_item(entry, "count").ptr(), one.ptr())));
    set_item(entry, "last_ms", round1(ms));
}

// Wraps the folder view's answer in a status map. Exceptions from list_dir are not caught here and
// reach the caller.
nb::object list_directory(nb::handle self, nb::handle agent_id, nb::handle path) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(path, "path");
    nb::object items = component(self, "lomber").attr("list_dir")(agent_id, path);
    // Needs a result that has a length; an iterator, for example, would raise TypeError here
    // instead of being answered without a count.
    Py_ssize_t n = PyObject_Length(items.ptr());
    if (n < 0) throw nb::python_error();
    nb::dict out;
    out["status"] = "ok";
    // Only the reported path changes: an empty path is shown as "/", while list_dir above has
    // already received the empty string itself.
    out["path"] = br::truthy(path) ? nb::object(nb::borrow(path)) : nb::object(nb::str("/"));
    out["items"] = items;
    out["count"] = nb::int_(n);
    return out;
}

// One store operation with the agent id, its map result checked.
nb::object store_report(nb::handle self, nb::handle agent_id, const char* op) {
    br::arg_str(agent_id, "agent_id");
    // op names a method of the store, not of this class: cache_stats, for instance, passes
    // "get_detailed_cache_stats". A new report of this kind needs only a binding with the right
    // name.
    return br::check_return_dict(component(self, "store").attr(op)(agent_id));
}

// Counts a quarter of a token per byte and drops the fraction: 1001 bytes give 250.25 and so 250.
// A file of up to 3 bytes gives 0, the same answer as a path that cannot be sized, so 0 does not
// prove that the file is missing.
nb::object estimate_file_tokens(nb::handle self, nb::handle file_path) {
    br::arg_str(file_path, "file_path");
    std::optional<std::string> path = br::fs_encode(file_path);
    if (!path) return nb::int_(0);  // no file can bear this name
    struct stat st;
    // The disk may be slow, so other Python threads can run meanwhile. The lambda must therefore
    // touch only C++ data, here the encoded path and st, and no Python object.
    int rc = br::without_gil([&] { return ::stat(path->c_str(), &st); });
    if (rc != 0) return nb::int_(0);
    return nb::int_(static_cast<long long>(std::trunc(static_cast<double>(st.st_size) * 0.25)));
}

// A falsy sha, such as None or an empty string, means no snapshot was made and is answered as an
// error map. An exception from commit_snapshot is not turned into a map but passes through.
nb::object create_snapshot(nb::handle self, nb::handle agent_id, nb::handle message) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(message, "message");
    nb::object sha = component(self, "lomber").attr("commit_snapshot")(agent_id, message);
    if (!br::truthy(sha)) return error_map("Snapshot failed. Is .kelmora initialized? (Requires kelmora DAG backend)");
    nb::dict out;
    out["status"] = "ok";
    out["sha"] = sha;
    out["message"] = message;
    return out;
}

nb::object compare_snapshots(nb::handle self, nb::handle agent_id, nb::handle sha_a, nb::handle sha_b) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(sha_a, "sha_a");
    br::arg_str(sha_b, "sha_b");
    nb::object diff = component(self, "lomber").attr("get_diff")(agent_id, sha_a, sha_b);
    // Only None stands for failure. An empty diff is a valid answer with status "ok", so this must
    // not become a truth test like the one in create_snapshot.
    if (diff.is_none()) {
        // %U takes str objects only, which is why the argument checks have to come before this
        // call.
        nb::object msg = br::owned(PyUnicode_FromFormat(
            "Could not compare snapshots %U vs %U. Check SHAs or .kelmora availability.", sha_a.ptr(), sha_b.ptr()));
        return error_map(msg);
    }
    nb::dict out;
    out["status"] = "ok";
    out["sha_a"] = sha_a;
    out["sha_b"] = sha_b;
    out["diff"] = diff;
    return out;
}

// agent_id is checked but does not filter anything: the figures cover all work timed on this
// instance, whichever agent it was for.
nb::object performance_profile(nb::handle self, nb::handle agent_id) {
    br::arg_str(agent_id, "agent_id");
    nb::object tracker = component(self, "_perf_tracker");
    nb::dict profile;
    nb::int_ zero(0);
    // Uses the general object protocol, so a tracker that is not a plain dict works as long as its
    // items() yields pairs.
    nb::object items = br::owned(PyObject_CallMethod(tracker.ptr(), "items", nullptr));
    nb::object it = br::owned(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns a new reference, which pair takes over. It returns null both at the end
    // and on an error, and the check after the loop tells the two apart.
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(p);
        nb::object op = br::owned(PySequence_GetItem(pair.ptr(), 0));
        nb::object entry = br::owned(PySequence_GetItem(pair.ptr(), 1));
        nb::object count = get_item(entry, "count");
        // Guards the division below against a count of zero, which is what an operation that has
        // not run yet holds. The comparison itself can raise, reported as -1.
        int positive = PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_GT);
        if (positive < 0) throw nb::python_error();
        nb::dict e;
        if (positive) {
            nb::object total = get_item(entry, "total_ms");
            // Divides the unrounded total and rounds once: 19.76 over 2 is 9.88, shown as 9.9.
            e["avg_ms"] = round1(br::owned(PyNumber_TrueDivide(total.ptr(), count.ptr())));
        } else {
            e["avg_ms"] = nb::int_(0);
        }
        e["count"] = count;
        br::check_status(PyObject_SetItem(profile.ptr(), op.ptr(), e.ptr()));
    }
    // Without this check an iterator that failed halfway would give a shortened profile with
    // status "ok" and leave a Python error pending.
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict out;
    out["status"] = "ok";
    out["profile"] = profile;
    return out;
}

// Hands back the store's answer as it is. It is declared as a bool, so it does not go through
// check_return_dict as the page listing does.
nb::object remove_index(nb::handle self, nb::handle agent_id, nb::handle file_path) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    return component(self, "store").attr("delete_code_mem")(agent_id, file_path);
}

// The converted integers, not the caller's own objects, go to the store. No range is tested here,
// so a negative or very large value is left to list_code_mems.
nb::object list_indexed_files(nb::handle self, nb::handle agent_id, nb::handle limit, nb::handle offset) {
    br::arg_str(agent_id, "agent_id");
    nb::int_ l = br::arg_int_trunc(limit, "limit");
    nb::int_ o = br::arg_int_trunc(offset, "offset");
    return br::check_return_dict(component(self, "store").attr("list_code_mems")(agent_id, l, o));
}

// ---------------------------------------------------------------- aliases

nb::object alias_file_op(nb::handle self, const char* target, nb::handle agent_id, nb::handle file_path,
                         nb::handle chunks) {
    // Arguments are checked under the alias before the target method is looked up on self. Because
    // the call goes through the Python attribute, an overridden index_file or reindex_file also
    // changes create_mem or update_mem.
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    br::arg_opt_list(chunks, "chunks");
    return br::check_return_dict(nb::getattr(self, target)(agent_id, file_path, chunks));
}

// A separate function for each alias is needed because def_file_op takes the function as a
// template argument, which leaves no place to pass the target's name at run time.
nb::object create_mem(nb::handle self, nb::handle agent_id, nb::handle file_path, nb::handle chunks) {
    return alias_file_op(self, "index_file", agent_id, file_path, chunks);
}

nb::object update_mem(nb::handle self, nb::handle agent_id, nb::handle file_path, nb::handle chunks) {
    return alias_file_op(self, "reindex_file", agent_id, file_path, chunks);
}

// Passes only these four arguments on, so the other options of search_codebase keep their own
// defaults.
nb::object get_mem(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle file_paths) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(query, "query");
    nb::int_ k = br::arg_int_trunc(top_k, "top_k");
    br::arg_opt_list(file_paths, "file_paths");
    return br::check_return_dict(nb::getattr(self, "search_codebase")(agent_id, query, k, file_paths));
}

nb::object delete_mem(nb::handle self, nb::handle agent_id, nb::handle file_path) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    // Calls the method on self and not the store, so an override of remove_index covers the alias
    // too. The answer is passed on unchecked, as remove_index itself does.
    return nb::getattr(self, "remove_index")(agent_id, file_path);
}

nb::object list_mems(nb::handle self, nb::handle agent_id, nb::handle limit, nb::handle offset) {
    br::arg_str(agent_id, "agent_id");
    nb::int_ l = br::arg_int_trunc(limit, "limit");
    nb::int_ o = br::arg_int_trunc(offset, "offset");
    // The target converts limit and offset again, which is harmless because it now receives plain
    // integers.
    return br::check_return_dict(nb::getattr(self, "list_indexed_files")(agent_id, l, o));
}


}  // namespace

// ---------------------------------------------------------------- binding

void bind_facade(Methods& m) {
    // Each entry pairs a method name with a function that defines it later; nothing is added to
    // the class while this list is built. The order of entries here has no effect, but each name
    // must also stand in kMethodOrder.
    m.emplace_back("__init__", [](Cls& cls) {
        // none() lets None through nanobind's own argument check, so that the br::arg_* checks in
        // the function body decide about it. The other bindings do the same for their arguments.
        cls.def("__init__", &init, "root_path"_a.none() = "./.kelmora_coding",
                nb::sig("def __init__(self, root_path: str = './.kelmora_coding') -> None"),
                "Create the store, vector store, builder, retriever and folder view on one storage root.");
    });
    m.emplace_back("_record_perf", [](Cls& cls) {
        cls.def(
            "_record_perf", [](PH s, nb::handle op, nb::handle ms) { record_perf_impl(s.h, op, ms); },
            "op"_a.none(), "elapsed_ms"_a.none(), nb::sig("def _record_perf(self, op: str, elapsed_ms: float) -> None"),
            "Add one duration in milliseconds to an operation's timing entry.");
    });
    // The default is written twice, in the argument and in the nb::sig text. nanobind shows the
    // text as given and does not compare the two, so change both together.
    m.emplace_back("list_directory", [](Cls& cls) {
        cls.def(
            "list_directory", [](PH s, nb::handle a, nb::handle p) { return list_directory(s.h, a, p); },
            "agent_id"_a.none(), "path"_a.none() = "",
            nb::sig("def list_directory(self, agent_id: str, path: str = '') -> dict"),
            "List one folder of the agent's virtual view of its indexed files.");
    });
    m.emplace_back("get_token_savings", [](Cls& cls) {
        cls.def(
            "get_token_savings", [](PH s, nb::handle a) { return store_report(s.h, a, "get_token_savings_report"); },
            "agent_id"_a.none(), nb::sig("def get_token_savings(self, agent_id: str) -> dict"),
            "The agent's token savings report.");
    });
    m.emplace_back("_estimate_file_tokens", [](Cls& cls) {
        cls.def(
            "_estimate_file_tokens", [](PH s, nb::handle p) { return estimate_file_tokens(s.h, p); },
            "file_path"_a.none(), nb::sig("def _estimate_file_tokens(self, file_path: str) -> int"),
            "An estimate of a file's tokens from its size on disk (0 when it cannot be sized).");
    });
    m.emplace_back("cache_stats", [](Cls& cls) {
        cls.def(
            "cache_stats", [](PH s, nb::handle a) { return store_report(s.h, a, "get_detailed_cache_stats"); },
            "agent_id"_a.none(), nb::sig("def cache_stats(self, agent_id: str) -> dict"),
            "Detailed cache statistics: per-file freshness and recommendations.");
    });
    m.emplace_back("create_snapshot", [](Cls& cls) {
        cls.def(
            "create_snapshot", [](PH s, nb::handle a, nb::handle m) { return create_snapshot(s.h, a, m); },
            "agent_id"_a.none(), "message"_a.none() = "Snapshot",
            nb::sig("def create_snapshot(self, agent_id: str, message: str = 'Snapshot') -> dict"),
            "Record a snapshot of the agent's indexed files in the history.");
    });
    m.emplace_back("compare_snapshots", [](Cls& cls) {
        cls.def(
            "compare_snapshots",
            [](PH s, nb::handle a, nb::handle x, nb::handle y) { return compare_snapshots(s.h, a, x, y); },
            "agent_id"_a.none(), "sha_a"_a.none(), "sha_b"_a.none(),
            nb::sig("def compare_snapshots(self, agent_id: str, sha_a: str, sha_b: str) -> dict"),
            "The entries added and removed between two snapshots.");
    });
    m.emplace_back("usage_report", [](Cls& cls) {
        cls.def(
            "usage_report", [](PH s, nb::handle a) { return store_report(s.h, a, "get_usage_report"); },
            "agent_id"_a.none(), nb::sig("def usage_report(self, agent_id: str) -> dict"),
            "The agent's usage report: sessions, most accessed files, indexing activity.");
    });
    m.emplace_back("performance_profile", [](Cls& cls) {
        cls.def(
            "performance_profile", [](PH s, nb::handle a) { return performance_profile(s.h, a); }, "agent_id"_a.none(),
            nb::sig("def performance_profile(self, agent_id: str) -> dict"),
            "Average milliseconds and count of each timed operation of this instance.");
    });
    m.emplace_back("remove_index", [](Cls& cls) {
        cls.def(
            "remove_index", [](PH s, nb::handle a, nb::handle p) { return remove_index(s.h, a, p); },
            "agent_id"_a.none(), "file_path"_a.none(),
            nb::sig("def remove_index(self, agent_id: str, file_path: str) -> bool"),
            "Remove a file's cached code memory; true when one was removed.");
    });
    // The defaults of limit and offset are repeated in list_mems, which passes its own values on;
    // a change here alone would make the alias return different pages.
    m.emplace_back("list_indexed_files", [](Cls& cls) {
        cls.def(
            "list_indexed_files",
            [](PH s, nb::handle a, nb::handle l, nb::handle o) { return list_indexed_files(s.h, a, l, o); },
            "agent_id"_a.none(), "limit"_a.none() = 50, "offset"_a.none() = 0,
            nb::sig("def list_indexed_files(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict"),
            "One page of the agent's indexed files.");
    });
    m.emplace_back("create_mem", [](Cls& cls) { def_file_op<create_mem>(cls, "create_mem", "Alias of index_file."); });
    // top_k has its own default here and is passed on explicitly, so the default of
    // search_codebase does not apply to calls through this alias.
    m.emplace_back("get_mem", [](Cls& cls) {
        cls.def(
            "get_mem",
            [](PH s, nb::handle a, nb::handle q, nb::handle k, nb::handle f) { return get_mem(s.h, a, q, k, f); },
            "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "file_paths"_a.none() = nb::none(),
            nb::sig("def get_mem(self, agent_id: str, query: str, top_k: int = 5, file_paths: list | None = None) "
                    "-> dict"),
            "Alias of search_codebase (no call chain, no grouping).");
    });
    m.emplace_back("update_mem", [](Cls& cls) { def_file_op<update_mem>(cls, "update_mem", "Alias of reindex_file."); });
    m.emplace_back("delete_mem", [](Cls& cls) {
        cls.def(
            "delete_mem", [](PH s, nb::handle a, nb::handle p) { return delete_mem(s.h, a, p); }, "agent_id"_a.none(),
            "file_path"_a.none(), nb::sig("def delete_mem(self, agent_id: str, file_path: str) -> bool"),
            "Alias of remove_index.");
    });
    m.emplace_back("list_mems", [](Cls& cls) {
        cls.def(
            "list_mems", [](PH s, nb::handle a, nb::handle l, nb::handle o) { return list_mems(s.h, a, l, o); },
            "agent_id"_a.none(), "limit"_a.none() = 50, "offset"_a.none() = 0,
            nb::sig("def list_mems(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict"),
            "Alias of list_indexed_files.");
    });
}

// The class's methods in the class's own order (what vars(Pelvane) and
// help() show); each file's bind_<area> gives the definitions by name.
constexpr std::string_view kMethodOrder[] = {
    "__init__", "_record_perf", "list_directory", "get_token_savings", "_estimate_file_tokens",
    "dependency_graph", "delta_update", "cache_stats", "invalidate_cache", "summarize_context",
    "create_snapshot", "compare_snapshots", "usage_report", "performance_profile", "usage_analysis",
    "circular_dependency_check", "index_file", "reindex_file", "search_codebase", "remove_index",
    "list_indexed_files", "create_mem", "get_mem", "update_mem", "delete_mem", "list_mems", "_ingest_file",
};

// Collects the definitions of all areas first and then runs them in the order of kMethodOrder. The
// class's dict keeps insertion order, so the order in which the definitions run is the order that
// vars(Pelvane) shows.
static void add_in_class_order(Cls& cls) {
    Methods defs;
    bind_facade(defs);
    bind_analysis(defs);
    bind_update(defs);
    bind_summary(defs);
    bind_indexing(defs);
    bind_search(defs);
    // The names in kMethodOrder are distinct, so equal sizes together with every name being found
    // below mean a one-to-one match: an extra or doubled definition is refused too. To add a
    // method, extend both its bind function and the list.
    if (defs.size() != std::size(kMethodOrder)) throw std::logic_error("Pelvane: a method is missing from the order");
    for (std::string_view name : kMethodOrder) {
        auto it = std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.first == name; });
        if (it == defs.end()) throw std::logic_error("Pelvane: a method of the order is not defined");
        // Only here does the method actually get added to the class.
        it->second(cls);
    }
}

// The class needs nb::dynamic_attr, given as the last argument, because init stores the components
// and the tracker as attributes on the instance; without it the first setattr would fail.
void bind_pelvane(nb::module_& m) {
    br::define_class<Pelvane>(
        m, "Pelvane",
        "The coding API: indexing, search, analyses, reports and snapshots over one storage root.\n"
        "\n"
        "index_file(agent_id, path) chunks the file itself (or stores the chunk maps given, as\n"
        "CodeChunk.to_dict() makes them) and answers {\"file_path\", \"message\"} (\"File chunks stored.\n"
        "Count: N\"), or {\"status\": \"error\", \"message\"}.\n"
        "\n"
        "search_codebase(agent_id, query) answers {\"status\": \"search_results\", \"query\", \"filter\",\n"
        "\"results\", \"count\"}, with \"call_chain\" (text lines: each hit, then the calls made in it)\n"
        "when trace_calls is true and \"grouped_results\" (the hits under \"storage_operations\",\n"
        "\"search_operations\", \"encoding_operations\", \"llm_interactions\", \"other\") when group_by\n"
        "is \"semantic_purpose\".  Each hit of \"results\", best first, is {\"file_path\", \"chunk\",\n"
        "\"score\"}; its \"chunk\" is the stored chunk map:\n"
        "  \"content\"           the chunk's lines, each written \"line:N text\", joined by blanks\n"
        "  \"type\", \"name\"      \"function\", \"method\", \"class\", \"import\", \"assignment\", \"block\",\n"
        "                      \"mixed\" (Python) or \"file\" (other text); \"Class.method\"-style name\n"
        "  \"start_line\", \"end_line\"   line numbers in the file, from 1\n"
        "  \"signature\", \"parameters\" ([{\"name\", \"type\"}]), \"return_type\", \"calls\"\n"
        "                      ([{\"target\", \"line\", \"parameters_passed\"}]), \"external_imports\" (Python)\n"
        "  \"summary\", \"keywords\"   added when the chunk was indexed",
        [&](nb::class_<Pelvane>& cls) {
            add_in_class_order(cls);
            br::def_plain_state(cls);
            // Registers the module that receives the class as the home module, where init later
            // finds the component classes. Pelvane cannot be constructed before this has run.
            set_home_module(m);
        },
        nb::dynamic_attr());
}

}  // namespace brivane::pelvane
