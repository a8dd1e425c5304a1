// Context summaries: summarize_context, a file told from the cache at one of
// three levels of detail, re-indexed first when it is not cached or stale.
#include "pelvane.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/py.h"

namespace brivane::pelvane {

namespace br = brivane::bridge;

namespace {

// Works on the text alone: "src/./x/../b.py" becomes "src/b.py", but a relative path stays
// relative and links are not followed.
nb::object normpath(nb::handle path) { return nb::module_::import_("os.path").attr("normpath")(path); }

// A value that is not a str compares as unequal instead of raising, so callers can pass the None
// that get_or gives for a missing key.
bool equals(nb::handle v, const char* ascii) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), ascii) == 0;
}

nb::object shown(nb::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return nb::borrow(v);
    nb::str spec("");
    return br::owned(PyObject_Format(v.ptr(), spec.ptr()));
}

nb::object with_prefix(const char* prefix, nb::handle text) {
    return br::owned(PyUnicode_Concat(nb::str(prefix).ptr(), text.ptr()));
}

// file (language): N chunks — 2 functions, 1 classs. Key: a, B
nb::object summary_line(nb::handle fname, nb::handle language, nb::handle chunks) {
    nb::dict counts;  // type -> count, in order of first occurrence
    nb::list keys;
    nb::str block("block"), empty("");
    nb::int_ one(1);
    Py_ssize_t n = 0;
    nb::object it = br::owned(PyObject_GetIter(chunks.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object chunk = nb::steal(p);
        ++n;
        nb::object type = get_or(chunk, "type", block);
        PyObject* seen = nullptr;
        // The lookup hands back a new reference, or null for a type not seen yet; hence the
        // Py_XDECREF once the new count is made.
        br::check_status(PyDict_GetItemRef(counts.ptr(), type.ptr(), &seen));
        nb::object count = seen ? br::owned(PyNumber_Add(seen, one.ptr())) : nb::object(one);
        Py_XDECREF(seen);
        br::check_status(PyDict_SetItem(counts.ptr(), type.ptr(), count.ptr()));
        // Other chunk types are counted but give no key name, and a class or function without a
        // name is left out of the keys as well.
        if (equals(type, "class") || equals(type, "function")) {
            nb::object name = get_or(chunk, "name", nb::none());
            if (br::truthy(name)) keys.append(name);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list entries;
    for (auto [type, count] : counts)
        entries.append(br::owned(PyUnicode_FromFormat("%U %Us", shown(count).ptr(), shown(type).ptr())));
    nb::str sep(", ");
    nb::object type_text = br::owned(PyUnicode_Join(sep.ptr(), entries.ptr()));
    // The slice is clamped to the list, so fewer than eight names need no special case; of nine
    // names the last is dropped.
    nb::object first8 = br::owned(PyList_GetSlice(keys.ptr(), 0, 8));
    nb::object key_text = br::owned(PyUnicode_Join(sep.ptr(), first8.ptr()));
    nb::object em_dash = br::owned(PyUnicode_FromString(" chunks \xe2\x80\x94 "));  // U+2014
    // The temporary strings from shown live until the end of this full expression, so their
    // pointers stay valid during formatting. A file without chunks gives "a.py (python): 0 chunks
    // — . Key: ".
    return br::owned(PyUnicode_FromFormat("%U (%U): %zd%U%U. Key: %U", shown(fname).ptr(), shown(language).ptr(), n,
                                        em_dash.ptr(), type_text.ptr(), key_text.ptr()));
}

// Makes a new map per chunk with just these five fields, so other keys of the stored chunk, such
// as its hash, do not reach the caller.
nb::list chunk_views(nb::handle chunks) {
    nb::list views;
    nb::str empty("");
    nb::object it = br::owned(PyObject_GetIter(chunks.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object chunk = nb::steal(p);
        nb::dict v;
        for (const char* key : {"name", "type", "content", "summary"}) v[key] = get_or(chunk, key, empty);
        v["keywords"] = get_or(chunk, "keywords", nb::list());
        views.append(v);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return views;
}

// Asks the store for the file, re-indexes if needed and asks again, then finds the stored record
// itself, because the brief and detailed forms are built from its chunks.
nb::object summarize_context(const nb::handle* a) {
    nb::handle self = a[0], agent_id = a[1], file_path = a[2], verbosity = a[3];
    if (!nb::isinstance<Pelvane>(self))
        throw nb::type_error("descriptor 'summarize_context' requires a 'Pelvane' object");
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    br::arg_str(verbosity, "verbosity");
    nb::object norm = normpath(file_path);
    nb::object store = nb::getattr(self, "store");

    nb::object ans = store.attr("retrieve_file_context")(agent_id, norm);
    if (equals(get_or(ans, "status", nb::none()), "cache_miss") || equals(get_or(ans, "freshness", nb::none()), "stale")) {
        // When the file is gone there is nothing to index: a miss ends in the error below, while a
        // stale hit is still answered from what the store holds.
        if (presence_of(norm) == Presence::present) {
            // The result of index_file is not looked at; whether indexing worked shows in the
            // status of the second retrieval.
            nb::getattr(self, "index_file")(agent_id, norm);
            ans = store.attr("retrieve_file_context")(agent_id, norm);
        }
    }
    if (!equals(get_or(ans, "status", nb::none()), "cache_hit"))
        return error_map(with_prefix("Could not retrieve context: ", norm));

    nb::object contexts = store.attr("_load_agent_data")(agent_id, "file_contexts");
    nb::object record = nb::none();
    nb::str empty("");
    nb::object it = br::owned(PyObject_GetIter(contexts.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(p);
        // The stored path is normalised too, so a record saved under another spelling of the same
        // path still matches. The first match is taken.
        int eq = PyObject_RichCompareBool(normpath(get_or(rec, "file_path", empty)).ptr(), norm.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) {
            record = rec;
            break;
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // This covers both no matching record and an empty one, since None and an empty map are
    // equally false.
    if (!br::truthy(record)) return error_map(with_prefix("Context not found in store: ", norm));

    nb::object chunks = get_or(record, "chunks", nb::list());
    Py_ssize_t n = PyUnicode_GET_LENGTH(norm.ptr());
    // Searches backwards for the last slash. For "src/a.py" it finds 3 and the name starts at 4;
    // without a slash the result is -1, so the name starts at 0 and is the whole path. A result of
    // -2 means an error.
    Py_ssize_t slash = PyUnicode_FindChar(norm.ptr(), '/', 0, n, -1);
    if (slash == -2) throw nb::python_error();
    nb::object fname = br::owned(PyUnicode_Substring(norm.ptr(), slash + 1, n));
    nb::object language = get_or(record, "language", nb::str("unknown"));

    nb::dict out;
    out["status"] = "ok";
    if (equals(verbosity, "brief")) {
        out["verbosity"] = "brief";
        out["file"] = fname;
        out["language"] = language;
        out["summary"] = summary_line(fname, language, chunks);
    } else if (equals(verbosity, "detailed")) {
        nb::list views = chunk_views(chunks);
        out["verbosity"] = "detailed";
        out["file"] = fname;
        out["language"] = language;
        out["chunks"] = views;
        out["total_chunks"] = nb::int_(PyList_GET_SIZE(views.ptr()));
    } else {
        // Any text other than "brief" or "detailed" ends here and is reported as "normal". The
        // code flow and freshness come from the retrieval answer, not from the record.
        out["verbosity"] = "normal";
        out["file"] = fname;
        out["language"] = language;
        out["code_flow"] = get_or(ans, "code_flow", nb::dict());
        out["freshness"] = get_or(ans, "freshness", nb::str("unknown"));
    }
    return out;
}

}  // namespace

void bind_summary(Methods& m) {
    m.emplace_back("summarize_context", [](Cls& cls) {
        // The default is "brief", so a call without verbosity gets the one-line summary and not
        // the normal form.
        br::def_method(cls, {"summarize_context -> dict",
                             "Return a file's context at configurable verbosity levels.\n"
                             "brief (~50 tokens), normal (code_flow), detailed (full chunks).",
                             {"agent_id: str", "file_path: str", {"verbosity: str", "brief"}}, &summarize_context});
    });
}

}  // namespace brivane::pelvane
