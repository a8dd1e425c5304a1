// Code analyses over the agent's cached file contexts alone (no source file is
// opened, nothing is written): dependency_graph, usage_analysis and
// circular_dependency_check.
//
// Records, chunks and calls are read with the host's `get` and defaults, so a
// missing key never fails.  Names that are text are split and compared here
// on code points; anything else goes through the host's own methods, so a
// damaged record fails as the host would.
//
// Two scanners stand in for regular expressions, with the host's Unicode
// classes (\w: alphanumeric or "_", \s: str.isspace):
//   self\.(\w+)\.(\w+)\s*\(   every repeat is followed by a character its
//                             class cannot match, so each repeat takes its
//                             whole run and the first match at a position is
//                             built directly;
//   \bNAME\b                  a literal name between two word boundaries
//                             (a word character on exactly one side), tried
//                             at every position as the host's search does.
// The tests compare both with the host's re.
//
// The cycle search walks the module graph depth first with an explicit stack
// of frames, so a long import chain never deepens the native stack; the visit
// order and each cycle are those of the recursive form.
#include "pelvane.h"

#include <vector>

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/py.h"
#include "bridge/text.h"

namespace brivane::pelvane {

namespace br = brivane::bridge;

namespace {

void require_self(nb::handle self, const char* op) {
    if (!nb::isinstance<Pelvane>(self)) {
        std::string msg = std::string("descriptor '") + op + "' requires a 'Pelvane' object but received a '" +
                          br::py_type_name(self) + "'";
        throw nb::type_error(msg.c_str());
    }
}

// os.path.normpath, looked up once per process.
nb::object normpath(nb::handle path) {
    static PyObject* fn = nb::object(nb::module_::import_("os.path").attr("normpath")).release().ptr();
    return br::owned(PyObject_CallOneArg(fn, path.ptr()));
}


bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool equals_ascii(nb::handle v, const char* ascii) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), ascii) == 0;
}

// Iterates any iterable, calling fn on each item.
template <class F>
void each(nb::handle iterable, F&& fn) {
    nb::object it = br::owned(PyObject_GetIter(iterable.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) fn(nb::steal(p));
    if (PyErr_Occurred()) throw nb::python_error();
}

// The base name without its extension: the text before the last ".", unless
// only dots precede that "." (".bashrc" stays whole).
nb::object module_name_of(nb::handle path) {
    nb::object base = base_name(path);
    PyObject* b = base.ptr();
    if (!PyUnicode_Check(b)) return nb::module_::import_("os.path").attr("splitext")(base)[0];
    Py_ssize_t n = PyUnicode_GET_LENGTH(b);
    Py_ssize_t dot = PyUnicode_FindChar(b, '.', 0, n, -1);
    if (dot == -2) throw nb::python_error();
    for (Py_ssize_t i = 0; i < dot; ++i)
        if (PyUnicode_READ_CHAR(b, i) != '.') return br::owned(PyUnicode_Substring(b, 0, dot));
    return base;
}

// The text after the last "." (the whole name without one).  A name that is
// not text is tested with the host's `in` first, as the host's own code does.
nb::object last_dotted(nb::handle name) {
    PyObject* p = name.ptr();
    nb::str dot(".");
    if (!PyUnicode_Check(p)) {
        int in = PySequence_Contains(p, dot.ptr());
        if (in < 0) throw nb::python_error();
        if (!in) return nb::borrow(name);
        nb::object parts = br::owned(PyObject_CallMethod(p, "split", "O", dot.ptr()));
        return br::owned(PySequence_GetItem(parts.ptr(), -1));
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    Py_ssize_t i = PyUnicode_FindChar(p, '.', 0, n, -1);
    if (i == -2) throw nb::python_error();
    if (i == -1) return nb::borrow(name);
    return br::owned(PyUnicode_Substring(p, i + 1, n));
}

// The text before the first "." (the whole name without one; "" for ".x").
nb::object first_dotted(nb::handle name) {
    PyObject* p = name.ptr();
    if (!PyUnicode_Check(p)) {
        nb::object parts = br::owned(PyObject_CallMethod(p, "split", "s", "."));
        return br::owned(PySequence_GetItem(parts.ptr(), 0));
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    Py_ssize_t i = PyUnicode_FindChar(p, '.', 0, n, 1);
    if (i == -2) throw nb::python_error();
    if (i == -1) return nb::borrow(name);
    return br::owned(PyUnicode_Substring(p, 0, i));
}

bool starts_with(nb::handle text, nb::handle prefix) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        return r != 0;
    }
    return br::truthy(br::owned(PyObject_CallMethod(text.ptr(), "startswith", "O", prefix.ptr())));
}

// target == module or target starts with module + ".".
bool reaches_module(nb::handle target, nb::handle module, nb::handle module_dot) {
    return equal(target, module) || starts_with(target, module_dot);
}


nb::object load_contexts(nb::handle store, nb::handle agent_id) {
    return store.attr("_load_agent_data")(agent_id, "file_contexts");
}

// The records with their normalised "file_path" values, for the lookups of one
// request; the list is first read by the first lookup.
struct Records {
    nb::handle contexts;
    bool read = false;
    std::vector<nb::object> items, keys;
    explicit Records(nb::handle contexts) : contexts(contexts) {}
    // The first record whose normalised "file_path" equals `norm`, or None.
    nb::object find(nb::handle norm) {
        if (!read) {
            nb::object it = br::owned(PyObject_GetIter(contexts.ptr()));
            while (PyObject* p = PyIter_Next(it.ptr())) items.push_back(nb::steal(p));
            if (PyErr_Occurred()) throw nb::python_error();
            read = true;
        }
        nb::str empty("");
        for (size_t i = 0; i < items.size(); ++i) {
            if (i == keys.size()) keys.push_back(normpath(get_or(items[i], "file_path", empty)));
            if (equal(keys[i], norm)) return items[i];
        }
        return nb::none();
    }
};

// The first record whose normalised "file_path" equals `norm`, or None.
nb::object find_record(nb::handle contexts, nb::handle norm) {
    nb::str empty("");
    nb::object it = br::owned(PyObject_GetIter(contexts.ptr()));
    while (PyObject* p = PyIter_Next(it.ptr())) {
        nb::object rec = nb::steal(p);
        if (equal(normpath(get_or(rec, "file_path", empty)), norm)) return rec;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

bool is_function_chunk(nb::handle chunk) {
    nb::object type = get_or(chunk, "type", nb::none());
    return equals_ascii(type, "function") || equals_ascii(type, "method");
}

bool is_word(char32_t c) { return c == U'_' || br::is_alnum(c); }

// ---------------------------------------------------------------- scanners

// Every non-overlapping match of self\.(\w+)\.(\w+)\s*\( as its two groups.
struct AttrCall {
    size_t obj_start, obj_end, meth_start, meth_end;
};

std::vector<AttrCall> scan_attr_calls(std::u32string_view t) {
    const size_t n = t.size();
    auto run = [&](size_t p, bool (*cls)(char32_t)) {
        while (p < n && cls(t[p])) ++p;
        return p;
    };
    std::vector<AttrCall> out;
    size_t i = 0;
    while (i < n) {
        if (t.substr(i, 5) == U"self.") {
            size_t a = i + 5, b = run(a, is_word);
            if (b > a && b < n && t[b] == U'.') {
                size_t c = b + 1, d = run(c, is_word);
                if (d > c) {
                    size_t e = run(d, br::is_space);
                    if (e < n && t[e] == U'(') {
                        out.push_back({a, b, c, d});
                        i = e + 1;
                        continue;
                    }
                }
            }
        }
        ++i;
    }
    return out;
}

// Whether `name` occurs in `text` with a word boundary on both sides, as the
// host's re.search(r"\b" + re.escape(name) + r"\b", text) decides.
bool has_whole_word(std::u32string_view text, std::u32string_view name) {
    const size_t n = text.size(), m = name.size();
    auto word_at = [&](size_t i) { return i < n && is_word(text[i]); };
    auto boundary = [&](size_t i) { return (i > 0 && word_at(i - 1)) != word_at(i); };
    for (size_t s = 0; s + m <= n; ++s) {
        if (text.substr(s, m) != name) continue;
        if (boundary(s) && boundary(s + m)) return true;
    }
    return false;
}

// The first place of "line:" + number + one white-space character, or npos.
size_t find_marker(std::u32string_view text, std::u32string_view number) {
    std::u32string marker = U"line:";
    marker.append(number);
    for (size_t at = text.find(marker); at != std::u32string_view::npos; at = text.find(marker, at + 1)) {
        size_t after = at + marker.size();
        if (after < text.size() && br::is_space(text[after])) return at;
    }
    return std::u32string_view::npos;
}

std::u32string decimal_text(nb::handle v) {
    nb::str spec("");
    return br::to_u32(br::owned(PyObject_Format(v.ptr(), spec.ptr())));
}

// ---------------------------------------------------------------- dependency_graph

// The dependency report of one file, built in steps over one state: the
// store's imports and importers, the calls made (with the scan of call-less
// functions), the calls received from the other records, the outside
// packages, the functions nobody calls, one level of imports further down.
// The steps run in this order; each reads what the ones before it found.
struct DependencyState {
    nb::handle store, agent_id, contexts;
    nb::str empty{""}, unknown{"unknown"};
    nb::int_ zero{0};
    nb::object normalized, file_basename, module_name, module_dot;
    nb::object found;  // the file's record, or None
    bool has_record = false;
    nb::object chunks;
    nb::list import_modules, imported_by, calls_to, called_by, unused_functions, transitive_imports;
    nb::object reached = br::owned(PySet_New(nullptr));  // short names of this module called from elsewhere
    nb::dict external_packages;
};

void read_imports(DependencyState& st) {
    nb::handle store = st.store, agent_id = st.agent_id;
    nb::object &normalized = st.normalized, &module_name = st.module_name;
    nb::list &import_modules = st.import_modules, &imported_by = st.imported_by;
    // Imports and importers, from the store.
    each(store.attr("get_file_imports")(agent_id, normalized), [&](nb::object imp) {
        nb::str key("module");
        int has = PySequence_Contains(imp.ptr(), key.ptr());
        if (has < 0) throw nb::python_error();
        if (has) import_modules.append(br::owned(PyObject_GetItem(imp.ptr(), key.ptr())));
    });
    each(store.attr("find_importers")(agent_id, module_name), [&](nb::object entry) {
        nb::str key("file_path");
        imported_by.append(br::owned(PyObject_GetItem(entry.ptr(), key.ptr())));
    });
}

void scan_calls_made(DependencyState& st) {
    const nb::str &empty = st.empty, &unknown = st.unknown;
    const nb::int_& zero = st.zero;
    nb::object& chunks = st.chunks;
    bool has_record = st.has_record;
    nb::list& calls_to = st.calls_to;
    // Calls made; a call-less function is scanned for self.x.y( and what is
    // found joins its in-memory "calls" list for the rest of the request.
    if (has_record) {
        each(chunks, [&](nb::object chunk) {
            nb::object chunk_calls = get_or(chunk, "calls", nb::list());
            if (!br::truthy(chunk_calls) && is_function_chunk(chunk)) {
                nb::object content = get_or(chunk, "content", empty);
                if (!PyUnicode_Check(content.ptr())) {
                    std::string msg = "expected string or bytes-like object, got '" + br::py_type_name(content) + "'";
                    throw nb::type_error(msg.c_str());
                }
                std::u32string t = br::to_u32(content);
                nb::object line = get_or(chunk, "start_line", zero);
                for (const AttrCall& c : scan_attr_calls(t)) {
                    std::u32string target = t.substr(c.obj_start, c.obj_end - c.obj_start);
                    target += U'.';
                    target.append(t, c.meth_start, c.meth_end - c.meth_start);
                    nb::dict call;
                    call["target"] = br::from_u32(target);
                    call["line"] = line;
                    br::append_to(chunk_calls, call);
                }
            }
            nb::object from = get_or(chunk, "name", unknown);
            each(chunk_calls, [&](nb::object call) {
                nb::dict e;
                e["target"] = get_or(call, "target", nb::none());
                e["from"] = from;
                e["line"] = get_or(call, "line", zero);
                e["signature"] = get_or(call, "signature", empty);
                e["parameters_passed"] = get_or(call, "parameters_passed", empty);
                e["return_used_as"] = get_or(call, "return_used_as", empty);
                calls_to.append(e);
            });
        });
    }
}

void collect_callers(DependencyState& st) {
    const nb::str &empty = st.empty, &unknown = st.unknown;
    const nb::int_& zero = st.zero;
    nb::handle contexts = st.contexts;
    nb::object &normalized = st.normalized, &module_name = st.module_name, &module_dot = st.module_dot;
    nb::list& called_by = st.called_by;
    nb::object& reached = st.reached;
    // Calls received from the other records (the path as stored is compared).
    each(contexts, [&](nb::object other) {
        nb::object other_path = get_or(other, "file_path", empty);
        if (equal(other_path, normalized)) return;
        nb::object caller_file;
        each(get_or(other, "chunks", nb::list()), [&](nb::object chunk) {
            each(get_or(chunk, "calls", nb::list()), [&](nb::object call) {
                nb::object target = get_or(call, "target", empty);
                if (!reaches_module(target, module_name, module_dot)) return;
                if (!caller_file.is_valid()) caller_file = base_name(other_path);
                nb::dict e;
                e["caller"] = get_or(chunk, "name", unknown);
                e["caller_file"] = caller_file;
                e["line"] = get_or(call, "line", zero);
                called_by.append(e);
                br::check_status(PySet_Add(reached.ptr(), last_dotted(target).ptr()));
            });
        });
    });
}

void collect_external_packages(DependencyState& st) {
    nb::object &found = st.found, &chunks = st.chunks;
    bool has_record = st.has_record;
    nb::dict& external_packages = st.external_packages;
    // Outside packages: the record's list, then each chunk's, first place kept.
    if (has_record) {
        auto add_names = [&](nb::handle names) {
            each(names, [&](nb::object name) {
                int in = PyDict_Contains(external_packages.ptr(), name.ptr());
                if (in < 0) throw nb::python_error();
                if (in) return;
                nb::dict info;
                info["version"] = "unknown";
                info["installed"] = true;
                br::check_status(PyDict_SetItem(external_packages.ptr(), name.ptr(), info.ptr()));
            });
        };
        add_names(get_or(found, "external_imports", nb::list()));
        each(chunks, [&](nb::object chunk) { add_names(get_or(chunk, "external_imports", nb::list())); });
    }
}

void find_unused_functions(DependencyState& st) {
    const nb::str& empty = st.empty;
    const nb::int_& zero = st.zero;
    nb::object &chunks = st.chunks, &reached = st.reached;
    bool has_record = st.has_record;
    nb::list& unused_functions = st.unused_functions;
    // Functions nobody calls, inside the file or from the other files.
    if (has_record) {
        std::vector<nb::object> targets;  // every call target of the record, after the scan above
        each(chunks, [&](nb::object chunk) {
            each(get_or(chunk, "calls", nb::list()),
                 [&](nb::object call) { targets.push_back(get_or(call, "target", nb::none())); });
        });
        nb::str self_dot("self.");
        each(chunks, [&](nb::object chunk) {
            if (!is_function_chunk(chunk)) return;
            nb::object cname = get_or(chunk, "name", empty);
            nb::object short_name = last_dotted(cname);
            nb::object self_name = br::owned(PyNumber_Add(self_dot.ptr(), short_name.ptr()));
            for (const nb::object& t : targets)
                if (equal(t, cname) || equal(t, self_name)) return;
            int in = PySet_Contains(reached.ptr(), short_name.ptr());
            if (in < 0) throw nb::python_error();
            if (in) return;
            nb::dict e;
            e["function"] = cname;
            e["line"] = get_or(chunk, "start_line", zero);
            e["reason"] = "no_external_callers";
            unused_functions.append(e);
        });
    }
}

void read_transitive_imports(DependencyState& st, bool transitive) {
    const nb::str& empty = st.empty;
    nb::handle store = st.store, agent_id = st.agent_id, contexts = st.contexts;
    nb::list &import_modules = st.import_modules, &transitive_imports = st.transitive_imports;
    // One level of imports further down, whatever the depth above 1.
    if (transitive) {
        for (nb::handle mod : import_modules) {
            nb::object mod_basename = last_dotted(mod);
            nb::object match;
            nb::object it = br::owned(PyObject_GetIter(contexts.ptr()));
            while (PyObject* p = PyIter_Next(it.ptr())) {
                nb::object ctx = nb::steal(p);
                if (equal(module_name_of(get_or(ctx, "file_path", empty)), mod_basename)) {
                    match = ctx;
                    break;
                }
            }
            if (PyErr_Occurred()) throw nb::python_error();
            if (!match.is_valid()) continue;
            nb::object get_file_imports = store.attr("get_file_imports");  // looked up before the record is read
            each(get_file_imports(agent_id, get_or(match, "file_path", empty)), [&](nb::object imp) {
                nb::str key("module");
                int has = PySequence_Contains(imp.ptr(), key.ptr());
                if (has < 0) throw nb::python_error();
                if (!has) return;
                nb::dict e;
                e["via"] = mod_basename;
                e["module"] = br::owned(PyObject_GetItem(imp.ptr(), key.ptr()));
                transitive_imports.append(e);
            });
        }
    }
}

nb::dict assemble_report(DependencyState& st) {
    nb::object &file_basename = st.file_basename, &normalized = st.normalized;
    nb::dict report;
    report["status"] = "ok";
    report["file"] = file_basename;
    report["file_path"] = normalized;
    report["imports"] = st.import_modules;
    report["imported_by"] = st.imported_by;
    report["calls_to"] = st.calls_to;
    report["called_by"] = st.called_by;
    report["external_packages"] = st.external_packages;
    report["unused_functions"] = st.unused_functions;
    report["graph_summary"] = br::owned(PyUnicode_FromFormat("%U depends on %zd modules and is used by %zd modules",
                                                           br::owned(PyObject_Str(file_basename.ptr())).ptr(),
                                                           PyList_GET_SIZE(st.import_modules.ptr()),
                                                           PyList_GET_SIZE(st.imported_by.ptr())));
    if (PyList_GET_SIZE(st.transitive_imports.ptr()) > 0) report["transitive_imports"] = st.transitive_imports;
    return report;
}

nb::dict dependency_report(nb::handle store, nb::handle agent_id, nb::handle contexts, Records& recs,
                           nb::handle file_path, bool transitive) {
    DependencyState st;
    st.store = store;
    st.agent_id = agent_id;
    st.contexts = contexts;
    st.normalized = normpath(file_path);
    st.file_basename = base_name(st.normalized);
    st.module_name = module_name_of(st.normalized);
    st.module_dot = br::concat(st.module_name, nb::str("."));
    read_imports(st);
    st.found = recs.find(st.normalized);
    st.has_record = br::truthy(st.found);
    st.chunks = st.has_record ? get_or(st.found, "chunks", nb::list()) : nb::object(nb::list());
    scan_calls_made(st);
    collect_callers(st);
    collect_external_packages(st);
    find_unused_functions(st);
    read_transitive_imports(st, transitive);
    return assemble_report(st);
}

nb::object dependency_graph(const nb::handle* a) {
    nb::handle self = a[0], agent_id = a[1], file_paths = a[2];
    require_self(self, "dependency_graph");
    br::arg_str(agent_id, "agent_id");
    br::arg_list(file_paths, "file_paths");
    nb::int_ depth = br::arg_int_trunc(a[3], "depth");
    if (PyList_GET_SIZE(file_paths.ptr()) > 10)
        return error_map("Too many file paths. Please limit to 10 files per call.");
    nb::int_ one(1);
    int deeper = PyObject_RichCompareBool(depth.ptr(), one.ptr(), Py_GT);
    if (deeper < 0) throw nb::python_error();

    nb::object store = nb::getattr(self, "store");
    nb::object contexts = load_contexts(store, agent_id);
    nb::dict results;
    Records recs(contexts);
    // A snapshot of the list: the paths are the caller's, read as they stood.
    nb::object paths = br::owned(PyList_GetSlice(file_paths.ptr(), 0, PY_SSIZE_T_MAX));
    for (nb::handle fp : paths) {
        nb::dict report = dependency_report(store, agent_id, contexts, recs, fp, deeper != 0);
        br::check_status(PyDict_SetItem(results.ptr(), fp.ptr(), report.ptr()));
    }
    nb::dict out;
    out["status"] = "ok";
    out["results"] = results;
    return out;
}

// ---------------------------------------------------------------- usage_analysis

nb::object usage_analysis(const nb::handle* a) {
    nb::handle self = a[0], agent_id = a[1], file_path = a[2];
    require_self(self, "usage_analysis");
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    nb::str empty(""), dot(".");
    nb::object normalized = normpath(file_path);
    nb::object store = nb::getattr(self, "store");
    nb::object contexts = load_contexts(store, agent_id);
    nb::object found = find_record(contexts, normalized);
    if (!br::truthy(found)) return error_map(br::concat("File not indexed: ", file_path));
    nb::object chunks = get_or(found, "chunks", nb::list());

    nb::list functions_defined;
    std::vector<nb::object> function_chunks, defined_names;
    each(chunks, [&](nb::object chunk) {
        if (!is_function_chunk(chunk)) return;
        nb::dict e;
        e["name"] = get_or(chunk, "name", nb::none());
        e["line"] = get_or(chunk, "start_line", nb::none());
        functions_defined.append(e);
        function_chunks.push_back(chunk);
        defined_names.push_back(e["name"]);
    });

    nb::object module_name = module_name_of(normalized);
    nb::object module_dot = br::concat(module_name, dot);
    nb::list used_externally;
    each(contexts, [&](nb::object other) {
        if (equal(normpath(get_or(other, "file_path", empty)), normalized)) return;
        each(get_or(other, "chunks", nb::list()), [&](nb::object chunk) {
            each(get_or(chunk, "calls", nb::list()), [&](nb::object call) {
                nb::object target = get_or(call, "target", empty);
                if (!reaches_module(target, module_name, module_dot)) return;
                nb::object func_name = last_dotted(target);
                int in = PySequence_Contains(used_externally.ptr(), func_name.ptr());
                if (in < 0) throw nb::python_error();
                if (!in) used_externally.append(func_name);
            });
        });
    });

    nb::object used_internal = br::owned(PySet_New(nullptr));
    nb::str self_dot("self.");
    each(chunks, [&](nb::object chunk) {
        each(get_or(chunk, "calls", nb::list()), [&](nb::object call) {
            nb::object target = get_or(call, "target", empty);
            bool mark = starts_with(target, self_dot);
            if (!mark)
                for (const nb::object& name : defined_names)
                    if (equal(target, name)) {
                        mark = true;
                        break;
                    }
            if (mark) br::check_status(PySet_Add(used_internal.ptr(), last_dotted(target).ptr()));
        });
    });

    nb::list functions_unused;
    for (size_t i = 0; i < defined_names.size(); ++i) {
        nb::handle e = PyList_GET_ITEM(functions_defined.ptr(), i);
        nb::object name = last_dotted(defined_names[i]);
        int ext = PySequence_Contains(used_externally.ptr(), name.ptr());
        if (ext < 0) throw nb::python_error();
        int in = ext ? 1 : PySet_Contains(used_internal.ptr(), name.ptr());
        if (in < 0) throw nb::python_error();
        if (!in) functions_unused.append(e);
    }

    nb::list parameters_unused;
    for (const nb::object& chunk : function_chunks) {
        nb::object params = get_or(chunk, "parameters", nb::list());
        nb::object content = get_or(chunk, "content", empty);
        std::u32string full = br::to_u32(br::lower(content));
        nb::object start_line = get_or(chunk, "start_line", nb::none());
        std::u32string_view body = full;
        if (find_marker(full, decimal_text(start_line)) != std::u32string::npos) {
            nb::int_ one(1);
            nb::object next_line = br::owned(PyNumber_Add(start_line.ptr(), one.ptr()));
            size_t at = find_marker(full, decimal_text(next_line));
            body = at == std::u32string::npos ? std::u32string_view() : body.substr(at);
        }
        nb::object name = get_or(chunk, "name", nb::none());
        nb::str key("name");
        each(params, [&](nb::object p) {
            nb::object pname = br::lower(br::get_item(p, key));
            if (equals_ascii(pname, "self") || equals_ascii(pname, "cls")) return;
            if (PyUnicode_Check(pname.ptr()) && has_whole_word(body, br::to_u32(pname))) return;
            nb::dict e;
            e["function"] = name;
            e["param"] = pname;
            e["line"] = start_line;
            parameters_unused.append(e);
        });
    }

    nb::dict out;
    out["functions_defined"] = functions_defined;
    out["functions_used_externally"] = br::owned(PyList_GetSlice(used_externally.ptr(), 0, PY_SSIZE_T_MAX));
    out["functions_unused"] = functions_unused;
    out["parameters_unused"] = parameters_unused;
    return out;
}

// ---------------------------------------------------------------- circular_dependency_check

// The module graph with its nodes numbered in order of first sight.
struct ModuleGraph {
    nb::dict index;                        // node -> number
    std::vector<nb::object> nodes;         // number -> node
    std::vector<std::vector<size_t>> out;  // edges of each node, in order (repeats kept)
    std::vector<size_t> keys;              // the map's keys in insertion order

    size_t number(nb::handle node) {
        PyObject* v = nullptr;
        br::check_status(PyDict_GetItemRef(index.ptr(), node.ptr(), &v));
        if (v) {
            size_t n = PyLong_AsSize_t(v);
            Py_DECREF(v);
            return n;
        }
        size_t n = nodes.size();
        nb::int_ num(n);
        br::check_status(PyDict_SetItem(index.ptr(), node.ptr(), num.ptr()));
        nodes.push_back(nb::borrow(node));
        out.emplace_back();
        return n;
    }
};

// Depth first from each unvisited key; appends each edge that closes back
// onto the current descent as path[first place of the node:] + [node].
nb::list find_cycles(const ModuleGraph& g) {
    nb::list cycles;
    const size_t n = g.nodes.size();
    std::vector<char> visited(n, 0), on_stack(n, 0);
    std::vector<size_t> place(n, 0), path;
    struct Frame {
        size_t node, next;
    };
    std::vector<Frame> frames;
    auto enter = [&](size_t v) {
        visited[v] = on_stack[v] = 1;
        place[v] = path.size();
        path.push_back(v);
        frames.push_back({v, 0});
    };
    for (size_t root : g.keys) {
        if (visited[root]) continue;
        enter(root);
        while (!frames.empty()) {
            Frame& f = frames.back();
            const std::vector<size_t>& edges = g.out[f.node];
            if (f.next < edges.size()) {
                size_t w = edges[f.next++];
                if (!visited[w]) {
                    enter(w);
                } else if (on_stack[w]) {
                    nb::list cycle;
                    for (size_t i = place[w]; i < path.size(); ++i) cycle.append(g.nodes[path[i]]);
                    cycle.append(g.nodes[w]);
                    cycles.append(cycle);
                }
            } else {
                on_stack[f.node] = 0;
                path.pop_back();
                frames.pop_back();
            }
        }
    }
    return cycles;
}

nb::object circular_dependency_check(const nb::handle* a) {
    nb::handle self = a[0], agent_id = a[1];
    require_self(self, "circular_dependency_check");
    br::arg_str(agent_id, "agent_id");
    nb::str empty(""), key("module");
    nb::object store = nb::getattr(self, "store");
    nb::object contexts = load_contexts(store, agent_id);
    nb::object get_file_imports = store.attr("get_file_imports");

    ModuleGraph g;
    std::vector<char> is_key;
    each(contexts, [&](nb::object rec) {
        nb::object path = get_or(rec, "file_path", empty);
        nb::object mod_name = module_name_of(path);
        nb::object imports = get_file_imports(agent_id, path);
        std::vector<size_t> edges;
        each(imports, [&](nb::object imp) {
            edges.push_back(g.number(first_dotted(br::owned(PyObject_GetItem(imp.ptr(), key.ptr())))));
        });
        size_t v = g.number(mod_name);
        if (is_key.size() < g.nodes.size()) is_key.resize(g.nodes.size(), 0);
        if (!is_key[v]) {
            is_key[v] = 1;
            g.keys.push_back(v);
        }
        g.out[v] = std::move(edges);  // a later record replaces the list, the key keeps its place
    });

    nb::list cycles = find_cycles(g);
    bool any = PyList_GET_SIZE(cycles.ptr()) > 0;
    nb::dict out;
    out["has_circular_deps"] = any;
    out["cycles_found"] = cycles;
    out["graph_type"] = any ? "DCG" : "DAG";
    out["module_count"] = nb::int_(g.keys.size());
    return out;
}

}  // namespace

void bind_analysis(Methods& m) {
    m.emplace_back("dependency_graph", [](Cls& cls) {
        br::def_method(cls, {"dependency_graph -> dict",
                             "Build import/dependency graph for a list of files.\n"
                             "Shows what these files import and what imports them.\n"
                             "Max 10 files per call.",
                             {"agent_id: str", "file_paths: list", {"depth: int", 1}}, &dependency_graph});
    });
    m.emplace_back("usage_analysis", [](Cls& cls) {
        br::def_method(cls, {"usage_analysis -> dict",
                             "Analyze code usage within a file: defined vs used functions, unused params.",
                             {"agent_id: str", "file_path: str"}, &usage_analysis});
    });
    m.emplace_back("circular_dependency_check", [](Cls& cls) {
        br::def_method(cls, {"circular_dependency_check -> dict", "Check for circular dependencies in the indexed codebase.",
                             {"agent_id: str"}, &circular_dependency_check});
    });
}

}  // namespace brivane::pelvane
