// File access on the folder tree: read a virtual file of any folder, write a
// file context under "files", delete one.
//
// A virtual path loses its leading and trailing "/" and is split at every "/";
// its first segment, lower-cased, names the folder.  The listings' node paths
// are parsed back here: a file by the text of its last segment before the
// first "_" (a prefix of the record's id), a session by the last segment
// without ".json", a snapshot by that text cut before its first "_".
#include "tarnwick.h"

#include "bridge/args.h"
#include "bridge/json.h"

namespace brivane::tarnwick {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

// JSON text of a file: indent 2, ASCII escapes, values JSON cannot hold as their str().
nb::str json_text(nb::handle v) {
    br::DumpOptions o;
    o.indent = 2;
    o.default_str = true;
    return br::json_dumps_str(v, o);
}

// The folder's segments; nullopt when there are fewer than `min`.
struct VPath {
    // `last()` hands out a handle that owns nothing, so this list has to outlive each use of it.
    nb::list parts;
    nb::object folder;  // first segment, lower-cased
    size_t size() const { return parts.size(); }
    nb::handle last() const { return parts[parts.size() - 1]; }
};
// "/Files/python/ab12_main.py/" becomes the parts "Files", "python", "ab12_main.py" with folder
// "files". Just the folder is lower-cased; the parts keep their case, so later matches on ids and
// names are case-sensitive.
VPath split_path(nb::handle virtual_path) {
    VPath p;
    p.parts = split_char(strip_char(virtual_path, '/'), '/');
    p.folder = lower(p.parts[0]);
    return p;
}

// The text before the first "_" of a segment; nullopt when it holds no "_".
std::optional<nb::object> context_ref(nb::handle segment) {
    // The search runs forward, so "ab12_my_file.py" gives "ab12" however many underscores the name
    // holds. A segment that starts with "_" gives an empty text rather than nullopt, and callers
    // have to test for both.
    Py_ssize_t at = PyUnicode_FindChar(segment.ptr(), '_', 0, PyUnicode_GET_LENGTH(segment.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return std::nullopt;
    return owned(PyUnicode_Substring(segment.ptr(), 0, at));
}

// Unlike `context_ref`, a text without "_" is returned whole, so a bare commit reference works as
// well as one followed by a label.
nb::object cut_at_underscore(nb::handle s) {
    Py_ssize_t at = PyUnicode_FindChar(s.ptr(), '_', 0, PyUnicode_GET_LENGTH(s.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(s);
    return owned(PyUnicode_Substring(s.ptr(), 0, at));
}

// value.startswith(ref), as the host answers it for any value.
bool starts_with(nb::handle value, nb::handle ref) {
    // An exact str takes the direct prefix test, where -1 as direction means match at the start.
    // Other values, str subclasses included, answer through their own `startswith`, which may be
    // overridden or may raise.
    if (PyUnicode_CheckExact(value.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), ref.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    return br::arg_truth(value.attr("startswith")(ref));
}

// The first record of `list` whose `key` (default "") begins with `ref`.
nb::object first_match(nb::handle list, const char* key, nb::handle ref) {
    // A record without the key counts as holding "", which no non-empty `ref` can match. An empty
    // `ref` would match the very first record. When several records share the prefix, list order
    // decides.
    nb::str empty("");
    nb::object it = owned(PyObject_GetIter(list.ptr()));
    while (PyObject* r = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(r);
        if (starts_with(get_or(rec, key, empty), ref)) return rec;
    }
    // `PyIter_Next` returns null both at the end and on failure, so the error state has to be
    // checked before reporting that nothing matched.
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

// Every successful read returns this three-key shape, whichever folder it came from.
nb::dict content_row(nb::handle content, nb::handle metadata, nb::handle type) {
    nb::dict out;
    out["content"] = content;
    out["metadata"] = metadata;
    out["type"] = type;
    return out;
}

// Missing keys get a default of the field's usual kind, so a caller can read all ten entries from
// a sparse record. The file's text is not among them; it travels as the row's "content".
nb::dict file_metadata(nb::handle rec) {
    nb::str empty("");
    nb::int_ zero(0);
    nb::dict m;
    m["file_path"] = get_or(rec, "file_path", empty);
    m["language"] = get_or(rec, "language", empty);
    m["line_count"] = get_or(rec, "line_count", zero);
    m["size_bytes"] = get_or(rec, "size_bytes", zero);
    m["content_hash"] = get_or(rec, "content_hash", empty);
    m["token_estimate"] = get_or(rec, "token_estimate", zero);
    m["access_count"] = get_or(rec, "access_count", zero);
    m["created_at"] = get_or(rec, "created_at", empty);
    m["last_accessed_at"] = get_or(rec, "last_accessed_at", empty);
    m["keywords"] = get_or(rec, "keywords", nb::list());
    return m;
}

// For "3fa9_init.json" the suffix goes first and the cut follows, leaving "3fa9". The agent is set
// on `dag` before the commit is resolved and exported, since both of those calls take no agent of
// their own.
nb::object read_snapshot(Tarnwick& t, nb::handle agent_id, nb::handle last) {
    nb::object dag = open_dag(t);
    if (dag.is_none()) return nb::none();
    nb::object ref = cut_at_underscore(replace_all(last, ".json", ""));
    return guarded(t, "reading a snapshot", agent_id, nb::none(), [&]() -> nb::object {
        dag.attr("set_agent")(agent_id);
        std::optional<nb::object> sha = resolve_commit(dag, ref);
        nb::object state;
        if (sha) {
            state = dag.attr("export_state")(*sha);
        } else {
            // An unresolved reference still yields a row, whose JSON content carries the error; a
            // caller can't take a non-None result as proof that the commit exists.
            nb::dict err;
            err["error"] = "Commit not found";
            state = err;
        }
        nb::dict meta;
        // This is the reference as cut from the path, which may be shorter than the commit found
        // for it.
        meta["commit_sha"] = ref;
        return content_row(json_text(state), meta, nb::str("json"));
    });
}

}  // namespace

// The folder picks the source: stored file contexts, coding sessions, snapshots or store reports.
// Both arguments are checked before the path is split, and an unknown folder or too few segments
// gives None rather than an exception.
static nb::object read_file(nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(virtual_path, "virtual_path");
    VPath p = split_path(virtual_path);
    if (p.size() < 2) return nb::none();

    // The lookup uses just the last segment: "files/python/ab12_main.py" finds the first context
    // whose id begins with "ab12", and the language segment is not compared. With two segments the
    // test fails, and the path falls through to the final None.
    if (str_equals(p.folder, "files") && p.size() >= 3) {
        std::optional<nb::object> ref = context_ref(p.last());
        // An empty reference must stop here, because as a prefix it would select the agent's first
        // context.
        if (!ref || PyUnicode_GET_LENGTH(ref->ptr()) == 0) return nb::none();
        nb::object rec = first_match(load_list(t, agent_id, "file_contexts"), "id", *ref);
        if (rec.is_none()) return nb::none();
        return content_row(get_or(rec, "content", nb::str("")), file_metadata(rec),
                           get_or(rec, "language", nb::str("text")));
    }
    if (str_equals(p.folder, "sessions")) {
        // No cut at "_" is made here, so a session id may contain underscores and still be
        // matched.
        nb::object ref = replace_all(p.last(), ".json", "");
        nb::object rec = first_match(load_list(t, agent_id, "coding_sessions"), "session_id", ref);
        if (rec.is_none()) return nb::none();
        return content_row(json_text(rec), nb::dict(), nb::str("json"));
    }
    if (str_equals(p.folder, "snapshots")) return read_snapshot(t, agent_id, p.last());
    if (str_equals(p.folder, "stats")) {
        // The report is chosen by substring, so "overview.json" works as well as "overview". A
        // name holding both words gets the general statistics.
        nb::handle last = p.last();
        nb::object report;
        if (contains(last, nb::str("overview")))  // tested first
            report = t.store.attr("get_stats")(agent_id);
        else if (contains(last, nb::str("token_savings")))
            report = t.store.attr("get_token_savings_report")(agent_id);
        else
            return nb::none();
        return content_row(json_text(report), nb::dict(), nb::str("json"));
    }
    return nb::none();
}

// The path supplies language and name, and the metadata may add to or override what is stored. The
// result is the store's context id, which matters for later access: `read_file` and `delete_file`
// find a context by an id prefix, not by the name written here.
static nb::object write_file(nb::handle self, nb::handle agent_id, nb::handle virtual_path, nb::handle content,
                             nb::handle metadata) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(virtual_path, "virtual_path");
    br::arg_str(content, "content");
    std::optional<nb::dict> given = br::arg_opt_dict(metadata, "metadata");
    VPath p = split_path(virtual_path);
    if (p.size() < 3 || !str_equals(p.folder, "files")) return nb::none();
    nb::handle language = p.parts[1], file_name = p.parts[2];
    // None and an empty dict both become a fresh dict, so the lookups below need no separate case
    // for absent metadata.
    nb::dict meta = (given && given->size() > 0) ? *given : nb::dict();

    // "files/python/main.py" gives "virtual/python/main.py", used when the metadata names no
    // "file_path".
    nb::object default_path = concat(concat(concat("virtual/", language), "/"), file_name);
    nb::dict kw;  // passed by keyword, in this order
    kw["agent_id"] = agent_id;
    kw["file_path"] = get_or(meta, "file_path", default_path);
    kw["content"] = content;
    kw["language"] = language;
    kw["session_id"] = get_or(meta, "session_id", nb::str(""));
    kw["keywords"] = get_or(meta, "keywords", nb::list());
    kw["content_summary"] = get_or(meta, "content_summary", nb::str(""));
    nb::object fn = t.store.attr("store_file_context");
    nb::object result = call_kw(fn, kw);
    return br::check_return_str(get_or(result, "context_id", nb::none()));
}

// The prefix in the path is first resolved to a record, because the store is asked to delete by
// full id. A malformed path or an unmatched prefix returns false before the store's delete is
// called.
static bool delete_file(nb::handle self, nb::handle agent_id, nb::handle virtual_path) {
    Tarnwick& t = tarnwick_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(virtual_path, "virtual_path");
    VPath p = split_path(virtual_path);
    if (p.size() < 3 || !str_equals(p.folder, "files")) return false;
    std::optional<nb::object> ref = context_ref(p.last());
    if (!ref || PyUnicode_GET_LENGTH(ref->ptr()) == 0) return false;
    nb::object rec = first_match(load_list(t, agent_id, "file_contexts"), "id", *ref);
    if (rec.is_none()) return false;
    nb::dict kw;
    kw["agent_id"] = agent_id;
    // The key is present: a record lacking it would have compared as "" and could not have matched
    // the non-empty prefix.
    kw["context_id"] = rec["id"];
    nb::object fn = t.store.attr("delete_context");
    nb::object result = call_kw(fn, kw);
    // A result without a count is read as zero, so the method reports true just when the store
    // states that something was removed.
    nb::object n = get_or(result, "deleted_count", nb::int_(0));
    bool gt = compare(n, nb::int_(0), Py_GT);
    return gt != 0;
}

// `.none()` lets None through the binding layer, leaving the argument checks to the functions
// themselves.
void bind_files(nb::class_<Tarnwick>& cls) {
    cls.def("read_file", &read_file, "agent_id"_a.none(), "virtual_path"_a.none(),
            nb::sig("def read_file(self, agent_id: str, virtual_path: str) -> dict | None"),
            "The content, metadata and type of one virtual file, or None when the path names nothing.");
    cls.def("write_file", &write_file, "agent_id"_a.none(), "virtual_path"_a.none(), "content"_a.none(),
            "metadata"_a.none() = nb::none(),
            nb::sig("def write_file(self, agent_id: str, virtual_path: str, content: str, "
                    "metadata: dict | None = None) -> str | None"),
            "Store a file context under files/<language>/<name>; returns its id.");
    cls.def("delete_file", &delete_file, "agent_id"_a.none(), "virtual_path"_a.none(),
            nb::sig("def delete_file(self, agent_id: str, virtual_path: str) -> bool"),
            "Delete the file context a files/ path names; True when one was removed.");
}

}  // namespace brivane::tarnwick
