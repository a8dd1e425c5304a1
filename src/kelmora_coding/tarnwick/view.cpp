// The class Tarnwick: constructor, the lazily opened history and the folder
// listings.
#include "tarnwick.h"

#include "bridge/own.h"

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/classes.h"

namespace brivane::tarnwick {

namespace br = brivane::bridge;
using namespace nb::literals;

// The reference points into the Python instance, so it is valid only while self is alive. An
// object of another type makes the cast throw.
Tarnwick& tarnwick_of(nb::handle self) { return nb::cast<Tarnwick&>(self); }

// ---------------------------------------------------------------- text helpers

nb::object replace_all(nb::handle s, const char* old, const char* with) {
    // The count -1 replaces every occurrence. A value that is not a str is asked through its own
    // replace method.
    nb::str o(old), w(with);
    if (PyUnicode_Check(s.ptr())) return owned(PyUnicode_Replace(s.ptr(), o.ptr(), w.ptr(), -1));
    return s.attr("replace")(o, w);
}

// The direct dict lookup is kept for exact dicts. A dict subclass or another container goes
// through PySequence_Contains, which honours its own __contains__. The result -1 signals a Python
// error and must not be read as "present".
bool has_key(nb::handle obj, const char* key) {
    nb::str k(key);
    int r = PyDict_CheckExact(obj.ptr()) ? PyDict_Contains(obj.ptr(), k.ptr()) : PySequence_Contains(obj.ptr(), k.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The method is looked up on the store at the time of the call, so a store that was replaced, or
// whose method was, takes effect at once.
nb::object load_list(Tarnwick& t, nb::handle agent_id, const char* which) {
    return t.store.attr("_load_agent_data")(agent_id, which);
}

// ---------------------------------------------------------------- the history

namespace {

// Build the MemoryDAG of `module` in the folder ".kelmora" under the store's
// root.  nullopt: the class is missing, or making it fails with ImportError.
std::optional<nb::object> try_open(Tarnwick& t, nb::handle module) {
    // A module without the class is treated like one that cannot be imported, so the search can go
    // on elsewhere. Errors other than AttributeError are passed on.
    PyObject* cls = PyObject_GetAttrString(module.ptr(), "MemoryDAG");
    if (!cls) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {  // `from X import MemoryDAG` fails to import
            PyErr_Clear();
            return std::nullopt;
        }
        throw nb::python_error();
    }
    nb::object dag_cls = nb::steal(cls);
    // os.fspath lets root_path be a str or a path object. A root of "/data/a" gives
    // "/data/a/.kelmora" on a POSIX system. An AttributeError for a missing root_path arises after
    // the test above, so it propagates and is not mistaken for a missing class.
    nb::object os = nb::module_::import_("os");
    nb::object root = os.attr("path").attr("join")(os.attr("fspath")(nb::getattr(t.store, "root_path")), ".kelmora");
    nb::dict kw;
    kw["root_path"] = root;
    // The raw call leaves the Python error pending, so its type can be tested here: ImportError is
    // cleared and gives nullopt, while an error such as a failing disk access is thrown.
    PyObject* dag = PyObject_Call(dag_cls.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!dag) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    return nb::steal(dag);
}

}  // namespace

namespace {

// The operations of the view that its listings reach through the instance
// (bridge/own.h), and the instance whose listing runs on this thread.
br::OwnOp k_dag{"dag"}, k_node{"_node"}, k_contexts{"_contexts_to_nodes"};
br::OwnOp k_files{"_list_files"}, k_sessions{"_list_sessions"}, k_snapshots{"_list_snapshots"}, k_stats{"_list_stats"};
// This is a borrowed pointer, kept per thread so that listings of different views on different
// threads do not see each other. Outside a ViewScope it is null, and nodes are then built
// natively.
thread_local PyObject* t_view = nullptr;

// The scope saves the earlier view and puts it back on leaving, by exception too. This matters
// because listings nest: list_dir may enter a replaced folder method that calls the base method,
// which opens a scope of its own. Self is not kept alive here; the running method call does that.
struct ViewScope {
    PyObject* old;
    explicit ViewScope(nb::handle self) : old(t_view) { t_view = self.ptr(); }
    ~ViewScope() { t_view = old; }
    ViewScope(const ViewScope&) = delete;
    ViewScope& operator=(const ViewScope&) = delete;
};

// The view of this thread's listing when its `op` was replaced, else null.
PyObject* replaced(br::OwnOp& op) { return t_view && !op.reached_by(t_view) ? t_view : nullptr; }

nb::object open_dag_here(Tarnwick& t);

}  // namespace

nb::object open_dag(Tarnwick& t) {
    // Through the instance when its `dag` was replaced (a subclass's property).
    nb::object self = nb::find(t);
    // The Python instance is looked up from the C++ object, and an override of `dag` is then
    // honoured. The built-in property calls open_dag_here directly, so an override that asks its
    // base class for `dag` does not come back to this point and loop.
    if (self.is_valid() && !k_dag.reached_by(self)) return nb::getattr(self, "dag");
    return open_dag_here(t);
}

namespace {

// The lock is held across the import and the construction, so a second thread waits and then finds
// the finished history. Callers that already hold it may enter again because the lock is
// recursive.
nb::object open_dag_here(Tarnwick& t) {
    br::StoreLock::Guard g(*t.history_lock);  // one history per Tarnwick, even when two threads open it
    if (!t.dag.is_none()) return t.dag;
    // The memory half's object store, beside this module's package, else at the top level.
    std::optional<nb::object> dag = br::first_from_half(nb::type<Tarnwick>().attr("__module__"), "kelmora", "marvish",
                                                        [&](nb::handle module) { return try_open(t, module); });
    // A missing history is stored as None, which is also the unopened state, so the next use tries
    // the opening again. If the opening throws, this line is not reached and the state stays
    // unopened too.
    t.dag = dag ? *dag : nb::none();
    return t.dag;
}

}  // namespace

// ---------------------------------------------------------------- nodes

static nb::dict node_here(nb::handle name, bool is_dir, nb::handle path, nb::handle size, nb::handle date,
                          nb::handle content_type, nb::handle id, nb::handle language, nb::handle line_count,
                          nb::handle token_estimate) {
    // All the arguments are tested although just three of them show in the map, so a bad size or
    // date still fails the node. The order of the tests decides which error is raised when several
    // are wrong.
    br::arg_str(name, "name");
    br::arg_str(path, "path");
    br::arg_int_trunc(size, "size");
    br::arg_opt_str(date, "date");
    br::arg_str(content_type, "content_type");
    br::arg_opt_str(id, "id");
    br::arg_opt_str(language, "language");
    br::arg_int_trunc(line_count, "line_count");
    br::arg_int_trunc(token_estimate, "token_estimate");
    nb::dict out;
    out["name"] = name;
    // The outer slashes go here, so "/files/python/" and "files/python" give the same node path.
    out["path"] = strip_char(path, '/');
    out["type"] = is_dir ? "directory" : "file";
    return out;
}

nb::object make_node(nb::handle name, bool is_dir, nb::handle path, nb::handle size, nb::handle date,
                     nb::handle content_type, nb::handle id, nb::handle language, nb::handle line_count,
                     nb::handle token_estimate) {
    // An override gets the first three values by position and the rest by keyword, the same way
    // the Python signature reads. It is called with the full set, so it has to accept every
    // keyword.
    if (PyObject* view = replaced(k_node))
        return nb::handle(view).attr(k_node.name())(name, nb::bool_(is_dir), path, "size"_a = size, "date"_a = date,
                                                    "content_type"_a = content_type, "id"_a = id,
                                                    "language"_a = language, "line_count"_a = line_count,
                                                    "token_estimate"_a = token_estimate);
    return node_here(name, is_dir, path, size, date, content_type, id, language, line_count, token_estimate);
}

nb::object simple_node(const char* name, bool is_dir, const char* path, const char* content_type) {
    // An override receives content_type only when it differs from the default "file", so one that
    // takes just name, is_dir and path still works for plain folders. The comparison is by text,
    // since equal literals need not share an address.
    if (PyObject* view = replaced(k_node)) {
        nb::handle v(view);
        if (std::string_view(content_type) == "file") return v.attr(k_node.name())(name, nb::bool_(is_dir), path);
        return v.attr(k_node.name())(name, nb::bool_(is_dir), path, "content_type"_a = content_type);
    }
    nb::dict out;
    out["name"] = name;
    // Unlike node_here, this path is stored without tests or stripping, so callers have to pass it
    // without outer slashes, as in "stats/overview.json".
    out["path"] = path;
    out["type"] = is_dir ? "directory" : "file";
    (void)content_type;  // the node map does not show it
    return out;
}

static nb::dict node_method(nb::handle self, nb::handle name, nb::handle is_dir, nb::handle path, nb::handle size,
                            nb::handle date, nb::handle content_type, nb::handle id, nb::handle language,
                            nb::handle line_count, nb::handle token_estimate) {
    // The Python method goes straight to node_here and not to make_node. An override that calls
    // its base `_node` would otherwise be called again from there, without end.
    bool dir = br::arg_truth(is_dir);
    return node_here(name, dir, path, size, date, content_type, id, language, line_count, token_estimate);
}

// ---------------------------------------------------------------- listings

namespace {

nb::list root_nodes() {
    nb::list out;
    // Name and path are the same at the top level. The nodes go through simple_node, so a replaced
    // `_node` shapes them as well.
    for (const char* f : {"files", "sessions", "snapshots", "stats"}) out.append(simple_node(f, true, f));
    return out;
}

// One file node per record; a record that fails any step is skipped.
nb::list contexts_to_nodes(nb::handle contexts, nb::handle base_path) {
    // The contexts must be a real list, because the size and item macros below do not test the
    // type. The Python binding checks this before calling, and list_files passes a list it has
    // built.
    nb::list out;
    nb::str unknown("unknown"), other("other"), slash("/"), underscore("_");
    nb::int_ zero(0);
    nb::object none = nb::none();
    // By index, re-reading the size: a record's own methods may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(contexts.ptr()); ++i) {
        // The reference is taken before anything else runs, so the record survives even if its own
        // methods remove it from the list.
        nb::object rec = nb::borrow(PyList_GET_ITEM(contexts.ptr(), i));
        // A record whose node fails with an ordinary error (its argument tests
        // included) is left out.
        br::report_ordinary([&] {
            // The node's name is the bare file name, while the path carries the start of the id,
            // which keeps equal file names apart. With the base "files/python", the id
            // "abcdef1234567890" and the name "main.py", the path is
            // "files/python/abcdef12_main.py". A record without an id gives
            // "files/python/unknown_main.py".
            nb::object file_name = get_or(rec, "file_name", unknown);
            nb::object id = get_or(rec, "id", none);
            nb::object short_id = has_key(rec, "id") ? cut(id, 8) : nb::object(unknown);
            nb::object path = concat(concat(concat(concat(base_path, slash), short_id), underscore), file_name);
            nb::object date = get_or(rec, "last_accessed_at", none);
            // The test is for truth and not for presence, so an empty last_accessed_at falls back
            // to created_at just as a missing one does.
            if (!br::arg_truth(date)) date = get_or(rec, "created_at", none);
            nb::object language = get_or(rec, "language", none);
            // The language is passed twice: as content_type, with "other" when missing, and as
            // language, with None when missing. The append comes last, so a record that fails
            // earlier leaves no trace in the list.
            out.append(make_node(file_name, false, path, get_or(rec, "size_bytes", zero), date,
                                 get_or(rec, "language", other), id, language, get_or(rec, "line_count", zero),
                                 get_or(rec, "token_estimate", zero)));
        }, [](nb::python_error&) {});
    }
    return out;
}

// The "files" folder.  A record without "language" lives in the folder
// "other": counted there, as the folder name shows, and listed there.
nb::list list_files(Tarnwick& t, nb::handle agent_id, nb::list parts) {
    nb::object contexts = load_list(t, agent_id, "file_contexts");
    nb::list out;
    // The depth of the path picks the listing: one part gives the languages, two parts give the
    // files of one language, and other depths give an empty list. The first part is not looked at
    // again.
    size_t n = parts.size();
    if (n == 1) {
        nb::str other("other");
        // The set removes duplicates and sorted then fixes the order, so the folders do not depend
        // on the order of the records. Languages that cannot be hashed or compared with each other
        // raise here.
        nb::object langs = owned(PySet_New(nullptr));
        nb::dict counts;
        nb::object it = owned(PyObject_GetIter(contexts.ptr()));
        while (PyObject* r = PyIter_Next(it.ptr())) {
            nb::object rec = nb::steal(r);
            br::check_status(PySet_Add(langs.ptr(), get_or(rec, "language", other).ptr()));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        nb::list sorted = nb::borrow<nb::list>(nb::module_::import_("builtins").attr("sorted")(langs));
        // Counts: the records of each folder's language (a record without one is "other").
        it = owned(PyObject_GetIter(contexts.ptr()));
        while (PyObject* r = PyIter_Next(it.ptr())) {
            nb::object rec = nb::steal(r);
            nb::object lang = get_or(rec, "language", other);
            // The result is a borrowed reference into counts. It is used by add before the same
            // key is overwritten, so it is still valid at that moment.
            PyObject* seen = PyDict_GetItemWithError(counts.ptr(), lang.ptr());
            if (!seen && PyErr_Occurred()) throw nb::python_error();
            counts[lang] = seen ? add(seen, nb::int_(1)) : nb::object(nb::int_(1));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        for (nb::handle lang : sorted) {
            PyObject* c = PyDict_GetItemWithError(counts.ptr(), lang.ptr());
            if (!c && PyErr_Occurred()) throw nb::python_error();
            // The %U format below takes str objects, so both the language and the count are
            // converted first. Three "python" records give the name "python (3)", while the path
            // stays "files/python" so that it can be listed in turn.
            nb::object text = owned(PyObject_Str(lang.ptr()));
            nb::object count = owned(PyObject_Str(c ? c : nb::int_(0).ptr()));
            nb::object name = br::owned(PyUnicode_FromFormat("%U (%U)", text.ptr(), count.ptr()));
            out.append(make_node(name, true, concat("files/", text), nb::int_(0), nb::none(), nb::str("file"),
                                 nb::none(), nb::none(), nb::int_(0), nb::int_(0)));
        }
        // An empty cache shows one placeholder folder whose path points back to "files".
        if (out.size() == 0) out.append(simple_node("(empty)", true, "files"));
        return out;
    }
    if (n == 2) {
        // The language is compared as written, because list_dir puts just the first part in lower
        // case: "FILES/python" finds the records of "python", but "files/Python" does not.
        nb::handle lang = parts[1];
        nb::str other("other");
        nb::list matches;
        nb::object it = owned(PyObject_GetIter(contexts.ptr()));
        while (PyObject* r = PyIter_Next(it.ptr())) {
            nb::object rec = nb::steal(r);
            nb::object v = get_or(rec, "language", other);
            bool eq = compare(v, lang, Py_EQ);
            if (eq) matches.append(rec);
        }
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object base = concat("files/", lang);
        // When the running view has its own `_contexts_to_nodes`, the matching records go there. A
        // direct call outside a ViewScope would use the native conversion.
        if (PyObject* view = replaced(k_contexts))
            return nb::borrow<nb::list>(nb::handle(view).attr(k_contexts.name())(matches, base));
        return contexts_to_nodes(matches, base);
    }
    return out;
}

nb::list list_sessions(Tarnwick& t, nb::handle agent_id, nb::list parts) {
    // The store is read before the depth is tested, so a failing store raises even for a path
    // below the folder, which otherwise gives an empty list.
    nb::object sessions = load_list(t, agent_id, "coding_sessions");
    nb::list out;
    if (parts.size() != 1) return out;
    Py_ssize_t n = PyObject_Length(sessions.ptr());
    if (n < 0) throw nb::python_error();
    // The slice takes the end of the list and keeps its order: 25 sessions give the items 5 to 24,
    // and 3 sessions give the items 0 to 2.
    nb::object last = owned(PySequence_GetSlice(sessions.ptr(), n > 20 ? n - 20 : 0, n));
    nb::str unknown("unknown");
    // The store's answer may be any sequence: walk it through the host's iterator.
    nb::object it = owned(PyObject_GetIter(last.ptr()));
    while (PyObject* r = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(r);
        // The id is cut once and used in both texts, but the prefix "session_" stands in the name
        // alone. The id "abcdef1234567890" gives the name "session_abcdef123456.json" and the path
        // "sessions/abcdef123456.json".
        nb::object sid = cut(get_or(rec, "session_id", unknown), 12);
        nb::object name = concat(concat("session_", sid), ".json");
        nb::object path = concat(concat("sessions/", sid), ".json");
        out.append(make_node(name, false, path, nb::int_(0), get_or(rec, "started_at", nb::none()), nb::str("json"),
                             nb::none(), nb::none(), nb::int_(0), nb::int_(0)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::list list_snapshots(Tarnwick& t, nb::handle agent_id, nb::list parts) {
    // The history is opened before the depth is tested, so without one the placeholder node
    // appears for deeper paths too. An error of the opening propagates, because guarded is entered
    // later.
    nb::object dag = open_dag(t);
    nb::list none_node;
    if (dag.is_none()) {
        none_node.append(simple_node("(no .kelmora initialized)", false, "snapshots", "json"));
        return none_node;
    }
    if (parts.size() >= 2) return nb::list();
    // The list is built inside the body, so a failure halfway drops the nodes made so far and the
    // answer is the empty fallback. Nodes are made while the lock is held; a replaced `_node` that
    // uses the history on the same thread can enter it again.
    nb::object r = guarded(t, "listing snapshots", agent_id, nb::list(), [&]() -> nb::object {
        dag.attr("set_agent")(agent_id);
        nb::object log = dag.attr("log")("limit"_a = 20);
        nb::list out;
        nb::str unknown("unknown"), snapshot("snapshot");
        nb::object it = owned(PyObject_GetIter(log.ptr()));
        while (PyObject* i = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(i);
            // Eight characters are also the shortest prefix that resolve_commit accepts. The
            // message, cut to 40 characters, appears in the name alone, so the path depends on the
            // sha and not on the text of the message.
            nb::object sha8 = cut(get_or(item, "sha", unknown), 8);
            nb::object msg = cut(get_or(item, "message", snapshot), 40);
            nb::object name = concat(concat(concat(sha8, "_"), msg), ".json");
            nb::object path = concat(concat("snapshots/", sha8), ".json");
            out.append(make_node(name, false, path, nb::int_(0), get_or(item, "timestamp", nb::none()),
                                 nb::str("json"), nb::none(), nb::none(), nb::int_(0), nb::int_(0)));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return out;
    });
    return nb::borrow<nb::list>(r);
}

nb::list list_stats(nb::list parts) {
    nb::list out;
    // The two entries are fixed and need neither the store nor the history, so they are listed for
    // agents without cached data too.
    if (parts.size() != 1) return out;
    out.append(simple_node("overview.json", false, "stats/overview.json", "json"));
    out.append(simple_node("token_savings.json", false, "stats/token_savings.json", "json"));
    return out;
}

}  // namespace

static nb::object list_dir(nb::handle self, nb::handle agent_id, nb::handle path) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(path, "path");
    // The scope has to be open before the first node is made, the root nodes included, because the
    // node helpers find a replaced `_node` through it.
    ViewScope scope(self);
    nb::str stripped = strip_char(path, '/');
    // A path of "", "/" or "//" is empty after stripping and gives the four top folders.
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) return root_nodes();
    nb::list parts = split_char(stripped, '/');
    // Only the folder name is put in lower case for the choice below; parts keeps the text as the
    // caller wrote it.
    nb::object folder = lower(parts[0]);
    // Each folder through the instance's own operation (replaced or not).
    auto folder_op = [&](br::OwnOp& op, auto&& here) -> nb::object {
        return br::call_own(op, self, here, agent_id, parts);
    };
    if (str_equals(folder, "files")) return folder_op(k_files, [&] { return list_files(t, agent_id, parts); });
    if (str_equals(folder, "sessions")) return folder_op(k_sessions, [&] { return list_sessions(t, agent_id, parts); });
    if (str_equals(folder, "snapshots"))
        return folder_op(k_snapshots, [&] { return list_snapshots(t, agent_id, parts); });
    if (str_equals(folder, "stats")) return folder_op(k_stats, [&] { return list_stats(parts); });
    // An unknown top folder is answered with an empty list and not with an error.
    return nb::list();
}

// ---------------------------------------------------------------- binding

void bind_view(nb::class_<Tarnwick>& cls) {
    // The object is built in the memory nanobind has already set aside. The history starts as a
    // real None and not as a null handle, because open_dag_here tests for None to see whether it
    // still has to open one.
    cls.def(
        "__init__", [](Tarnwick* self, nb::handle store) { new (self) Tarnwick{nb::borrow(store), nb::none()}; },
        "store"_a.none(), nb::sig("def __init__(self, store) -> None"),
        "Folder view over `store`; the snapshot history opens at first use.");
    // Setting the store leaves a history that is already open in place. Its folder was taken from
    // the root_path of the store at the time of opening.
    cls.def_prop_rw(
        "store", [](Tarnwick& t) { return t.store; }, [](Tarnwick& t, nb::handle v) { t.store = nb::borrow(v); },
        nb::for_setter(nb::arg("value").none()), "The coding context store.");
    // Reading `_dag` does not open anything, in contrast to `dag`. The setter waits for the
    // history lock, so it does not swap the history while another thread runs a guarded operation.
    // Setting None makes the next use open it afresh.
    cls.def_prop_rw(
        "_dag", [](Tarnwick& t) { return t.dag; },
        [](Tarnwick& t, nb::handle v) {
            br::StoreLock::Guard g(*t.history_lock);
            t.dag = nb::borrow(v);
        },
        nb::for_setter(nb::arg("value").none()), "The snapshot history, or None while it is not open.");
    // This calls open_dag_here and not open_dag, which would look at the instance again and could
    // lead an overriding property back to itself.
    cls.def_prop_ro(
        "dag", [](nb::handle self) { return open_dag_here(tarnwick_of(self)); },
        "The snapshot history (a MemoryDAG in '.kelmora' under the store's root), or None when unavailable.");
    cls.def("_node", &node_method, "name"_a.none(), "is_dir"_a.none(), "path"_a.none(), "size"_a.none() = 0,
            "date"_a.none() = nb::none(), "content_type"_a.none() = "file", "id"_a.none() = nb::none(),
            "language"_a.none() = nb::none(), "line_count"_a.none() = 0, "token_estimate"_a.none() = 0,
            nb::sig("def _node(self, name: str, is_dir: bool, path: str, size: int = 0, date: str | None = None, "
                    "content_type: str = 'file', id: str | None = None, language: str | None = None, "
                    "line_count: int = 0, token_estimate: int = 0) -> dict"),
            "The node map of one file or folder.");
    cls.def("list_dir", &list_dir, "agent_id"_a.none(), "path"_a.none() = "",
            nb::sig("def list_dir(self, agent_id: str, path: str = '') -> list"),
            "The nodes of one virtual folder of the agent's coding cache.");
    // This wraps a native listing as a Python method. The wrapper opens a ViewScope of its own, so
    // a listing called directly honours replaced operations just as one reached through list_dir
    // does. The function pointer is captured by value because it has to outlive this call.
    auto folder = [](nb::list (*fn)(Tarnwick&, nb::handle, nb::list)) {
        return [fn](nb::handle self, nb::handle agent_id, nb::handle parts) {
            br::arg_str(agent_id, "agent_id");
            ViewScope scope(self);
            return fn(tarnwick_of(self), agent_id, br::arg_list(parts, "parts"));
        };
    };
    cls.def("_list_files", folder(&list_files), "agent_id"_a.none(), "parts"_a.none(),
            nb::sig("def _list_files(self, agent_id: str, parts: list) -> list"),
            "The 'files' folder: languages, or the files of one language.");
    cls.def("_list_sessions", folder(&list_sessions), "agent_id"_a.none(), "parts"_a.none(),
            nb::sig("def _list_sessions(self, agent_id: str, parts: list) -> list"),
            "The 'sessions' folder: the newest 20 coding sessions.");
    cls.def("_list_snapshots", folder(&list_snapshots), "agent_id"_a.none(), "parts"_a.none(),
            nb::sig("def _list_snapshots(self, agent_id: str, parts: list) -> list"),
            "The 'snapshots' folder: the newest 20 snapshots.");
    // list_stats takes just the parts, so it does not fit the wrapper above and repeats its steps
    // by hand.
    cls.def(
        "_list_stats",
        [](nb::handle self, nb::handle agent_id, nb::handle parts) {
            br::arg_str(agent_id, "agent_id");
            ViewScope scope(self);
            return list_stats(br::arg_list(parts, "parts"));
        },
        "agent_id"_a.none(), "parts"_a.none(), nb::sig("def _list_stats(self, agent_id: str, parts: list) -> list"),
        "The 'stats' folder: overview.json and token_savings.json.");
    cls.def(
        "_contexts_to_nodes",
        [](nb::handle self, nb::handle contexts, nb::handle base_path) {
            // This test is what allows contexts_to_nodes to use the unchecked list macros.
            br::arg_list(contexts, "contexts");
            br::arg_str(base_path, "base_path");
            ViewScope scope(self);
            return contexts_to_nodes(contexts, base_path);
        },
        "contexts"_a.none(), "base_path"_a.none(),
        nb::sig("def _contexts_to_nodes(self, contexts: list, base_path: str) -> list"),
        "One file node per file context record; records that fail are skipped.");
}

void bind_tarnwick(nb::module_& m) {
    br::define_class<Tarnwick>(m, "Tarnwick", "Folder view, file access and snapshots of an agent's coding cache.",
                               [](auto& cls) {
                                   // The three functions add their methods to one class object, so
                                   // names bound in different source files share one namespace and
                                   // must not clash by accident.
                                   bind_view(cls);
                                   bind_files(cls);
                                   bind_snapshots(cls);
                                   // A copy has a history lock of its own.
                                   br::def_plain_state(
                                       cls, [](Tarnwick& t) { return nb::make_tuple(t.store, t.dag); },
                                       [](Tarnwick* p, const nb::tuple& f) { new (p) Tarnwick{f[0], f[1]}; });
                               },
                               br::gc_slots<Tarnwick>([](Tarnwick& t, auto&& each) {
                                   // The store and the history are the Python references the
                                   // object owns, and either may lead back to the view. Reporting
                                   // them lets the garbage collector find such cycles; a new
                                   // Python member of Tarnwick has to be added here as well. The
                                   // lock holds no Python object and is left out.
                                   each(t.store);
                                   each(t.dag);
                               }));
    // The built-in operations are recorded once the class exists with its methods bound, because
    // nb::type finds no Tarnwick before that. An operation that listings are to reach through the
    // instance needs its entry in this list.
    for (br::OwnOp* op : {&k_dag, &k_node, &k_contexts, &k_files, &k_sessions, &k_snapshots, &k_stats})
        op->record(nb::type<Tarnwick>());
}

}  // namespace brivane::tarnwick
