// Read-only queries over an agent's indexed code: symbol references, the
// modules a file imports, and the files that import a module.
//
// Lower-casing and substring tests use the host's str methods, so they are
// its Unicode rules by construction.  The import listing uses a hand-written
// scanner for the pattern
//
//     (?:line:\d+\s+)?(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))
//
// with the host's Unicode classes (\w: alphanumeric or "_", \d: decimal, \s:
// white space).  Because \s is disjoint from \d and from [\w.], and every
// repeat is followed by something its class cannot match, each repeat of a
// successful match takes its whole run: the backtracking engine's first match
// at a position is the one this scanner builds directly.  The tests compare it
// with the host's re on generated text.
#include "store.h"

#include "bridge/call.h"

#include <Python.h>

#include "bridge/args.h"
#include "bridge/text.h"

namespace brivane::drosk {

namespace br = brivane::bridge;
using namespace nb::literals;

// ---------------------------------------------------------------- the scanner

struct ImportMatch {
    size_t start, end;            // the whole match, in code points
    size_t mod_start, mod_end;    // the module name
    bool from;                    // group 1 ("from ... import") rather than group 2
};

static bool is_word_or_dot(char32_t c) { return c == U'.' || c == U'_' || br::is_alnum(c); }
static bool is_decimal(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }

std::vector<ImportMatch> scan_imports(std::u32string_view t) {
    const size_t n = t.size();
    auto lit = [&](size_t p, std::u32string_view w) { return p + w.size() <= n && t.substr(p, w.size()) == w; };
    auto run = [&](size_t p, bool (*cls)(char32_t)) {
        while (p < n && cls(t[p])) ++p;
        return p;
    };
    // The alternation at p; fills the module and the end on success.
    auto body = [&](size_t p, ImportMatch& m) {
        if (lit(p, U"from")) {
            size_t a = run(p + 4, br::is_space);
            if (a == p + 4) return false;
            size_t b = run(a, is_word_or_dot);
            if (b == a) return false;
            size_t c = run(b, br::is_space);
            if (c == b || !lit(c, U"import")) return false;
            m.mod_start = a, m.mod_end = b, m.end = c + 6, m.from = true;
            return true;
        }
        if (lit(p, U"import")) {
            size_t a = run(p + 6, br::is_space);
            if (a == p + 6) return false;
            size_t b = run(a, is_word_or_dot);
            if (b == a) return false;
            m.mod_start = a, m.mod_end = b, m.end = b, m.from = false;
            return true;
        }
        return false;
    };

    std::vector<ImportMatch> out;
    size_t i = 0;
    while (i < n) {
        ImportMatch m{};
        bool ok = false;
        if (lit(i, U"line:")) {
            size_t d = run(i + 5, is_decimal);
            if (d > i + 5) {
                size_t w = run(d, br::is_space);
                if (w > d) ok = body(w, m);
            }
        }
        // Without the optional prefix the body would have to start at "line:", which it cannot.
        if (!ok) ok = body(i, m);
        if (ok) {
            m.start = i;
            out.push_back(m);
            i = m.end;  // never empty: the body takes at least 8 code points
        } else {
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------- helpers



// os.path.normpath of a stored "file_path" (the host's error for one that is not text).
static nb::object normalised(nb::handle fp) {
    if (PyUnicode_Check(fp.ptr())) return key_to_str(norm_key(fp));
    return nb::module_::import_("os.path").attr("normpath")(fp);
}

// ---------------------------------------------------------------- operations

static nb::dict find_symbol_references(nb::handle self, nb::handle agent_id, nb::handle symbol) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(symbol, "symbol");
    std::string dir = agent_dir(s, agent_id);
    nb::object query = br::lower(symbol);

    // Files whose symbols overlap the query, read from the index under the
    // lock so a concurrent re-index cannot change it mid-walk.
    nb::object selected = br::owned(PySet_New(nullptr));
    {
        br::StoreLock::Guard g(*s.lock);
        nb::dict index = index_current(s, self);
        nb::list entries = nb::borrow<nb::list>(nb::steal(PyDict_Items(index.ptr())));
        if (!entries.is_valid()) throw nb::python_error();
        for (nb::handle entry : entries) {
            nb::object name = br::lower(nb::borrow<nb::tuple>(entry)[0]);
            if (!contains(name, query) && !contains(query, name)) continue;
            for (nb::handle p : nb::borrow<nb::tuple>(entry)[1])
                if (PySet_Add(selected.ptr(), p.ptr()) != 0) throw nb::python_error();
        }
    }

    nb::list records = contexts_records(s, dir);
    nb::list refs;
    nb::object files = br::owned(PySet_New(nullptr));
    nb::str empty(""), ellipsis("...");
    for (nb::handle rec : records) {
        nb::object fp = get_or(rec, "file_path", empty);
        int in_sel = PySet_Contains(selected.ptr(), normalised(fp).ptr());
        if (in_sel < 0) throw nb::python_error();
        for (nb::handle chunk : record_chunks(rec)) {
            nb::object name = br::lower(get_or(chunk, "name", empty));
            nb::list keywords;
            nb::object kw = get_or(chunk, "keywords", nb::none());
            if (!kw.is_none())
                for (nb::handle k : kw) keywords.append(br::lower(k));
            nb::object content = get_or(chunk, "content", empty);
            nb::object content_l = br::lower(content);

            bool is_keyword = contains(keywords, query);
            if (!(contains(name, query) || is_keyword || (in_sel && contains(content_l, query)))) continue;
            const char* reason = compare(name, query, Py_EQ) ? "definition" : is_keyword ? "keyword" : "usage";

            nb::object context = content;
            if (PyObject_Length(content.ptr()) > 200) {
                nb::object head = owned(PySequence_GetSlice(content.ptr(), 0, 200));
                context = add(head, ellipsis);
            }
            if (PyErr_Occurred()) throw nb::python_error();
            nb::dict ref;
            ref["file_path"] = fp;
            ref["chunk_name"] = get_or(chunk, "name", nb::str("unknown"));
            ref["chunk_type"] = get_or(chunk, "type", nb::str("unknown"));
            ref["start_line"] = get_or(chunk, "start_line", nb::int_(0));
            ref["end_line"] = get_or(chunk, "end_line", nb::int_(0));
            ref["context"] = context;
            ref["match_reason"] = reason;
            refs.append(ref);
            if (PySet_Add(files.ptr(), fp.ptr()) != 0) throw nb::python_error();
        }
    }

    nb::dict out;
    out["symbol"] = symbol;
    out["total_references"] = refs.size();
    out["files_matched"] = PySet_GET_SIZE(files.ptr());
    out["references"] = refs;
    return out;
}

static nb::list get_file_imports(nb::handle self, nb::handle agent_id, nb::handle file_path) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(file_path, "file_path");
    std::string dir = agent_dir(s, agent_id);
    std::string key = norm_key(file_path);

    std::string text;
    {
        br::StoreLock::Guard g(*s.lock);
        ensure_agent(s, dir);
        ContextsPin pin = contexts_sync(s, dir);
        MemberCache& c = *pin;
        size_t at = find_first(c, key);
        if (at == npos) return nb::list();
        text = c.items[at];
    }
    nb::object rec = parse_record(text);

    nb::list out;
    std::vector<std::u32string> seen;
    for (nb::handle chunk : record_chunks(rec)) {
        nb::object line = get_or(chunk, "start_line", nb::int_(0));
        nb::object content = get_or(chunk, "content", nb::str(""));
        if (!PyUnicode_Check(content.ptr())) {
            std::string msg = "expected string or bytes-like object, got '" + br::py_type_name(content) + "'";
            throw nb::type_error(msg.c_str());
        }
        std::u32string t = br::to_u32(content);
        for (const ImportMatch& m : scan_imports(t)) {
            std::u32string module = t.substr(m.mod_start, m.mod_end - m.mod_start);
            bool dup = false;
            for (const auto& k : seen) dup = dup || k == module;
            if (dup) continue;
            nb::dict entry;
            // The match starts and ends on non-blank characters, so it is its own trimmed form.
            entry["raw"] = br::from_u32(std::u32string_view(t).substr(m.start, m.end - m.start));
            entry["module"] = br::from_u32(module);
            entry["type"] = m.from ? "from_import" : "direct_import";
            entry["line"] = line;
            out.append(entry);
            seen.push_back(std::move(module));
        }
    }
    return out;
}

static nb::list find_importers(nb::handle self, nb::handle agent_id, nb::handle module_name) {
    Store& s = store_of(self);
    br::arg_str(agent_id, "agent_id");
    br::arg_str(module_name, "module_name");
    std::string dir = agent_dir(s, agent_id);
    nb::object full = br::lower(module_name);
    nb::object short_name = br::lower(module_name.attr("rpartition")(".")[2]);
    nb::str marker("import ");

    nb::list records = contexts_records(s, dir);
    nb::list out;
    for (nb::handle rec : records) {
        for (nb::handle chunk : record_chunks(rec)) {
            nb::object content = get_or(chunk, "content", nb::str(""));
            nb::object text = br::lower(content);
            if (!((contains(text, full) || contains(text, short_name)) && contains(text, marker))) continue;
            nb::dict entry;
            entry["file_path"] = get_or(rec, "file_path", nb::str(""));
            entry["import_statement"] = content.attr("strip")();
            entry["line"] = get_or(chunk, "start_line", nb::int_(0));
            out.append(entry);
            break;
        }
    }
    return out;
}

void bind_queries(nb::class_<Store>& cls) {
    br::def_method(cls, {"find_symbol_references -> dict", "Where a symbol is defined and referenced in the agent's files.", {"agent_id: str", "symbol: str"}, br::forward_handles(&find_symbol_references), br::CallStyle::builtin});
    br::def_method(cls, {"get_file_imports -> list[dict]", "The imports of one of the agent's files.", {"agent_id: str", "file_path: str"}, br::forward_handles(&get_file_imports), br::CallStyle::builtin});
    br::def_method(cls, {"find_importers -> list[dict]", "The agent's files that import a module.", {"agent_id: str", "module_name: str"}, br::forward_handles(&find_importers), br::CallStyle::builtin});
}

void bind_module_functions(nb::module_& m) {
    // The import scanner's matches as (start, end, group 1, group 2), the
    // shape of re.finditer's spans and groups, for differential tests.
    m.def("_scan_imports", [](nb::handle text) {
        br::arg_str(text, "text");
        std::u32string t = br::to_u32(text);
        nb::list out;
        for (const ImportMatch& x : scan_imports(t)) {
            nb::object mod = br::from_u32(std::u32string_view(t).substr(x.mod_start, x.mod_end - x.mod_start));
            out.append(nb::make_tuple(x.start, x.end, x.from ? mod : nb::none(), x.from ? nb::none() : mod));
        }
        return out;
    }, "text"_a.none());
}

}  // namespace brivane::drosk
