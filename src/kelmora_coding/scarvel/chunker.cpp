// Whole-file and syntax-tree chunking.
//
// The syntax tree is the host's own (builtins.compile with PyCF_ONLY_AST, as
// ast.parse does it) and renderings come from ast.unparse, so signatures,
// annotations and call texts are the host's.  Everything over the tree is
// iterative: the statement nesting runs on an explicit stack of frames and the
// walk behind the calls list is a breadth-first queue, so no input can make
// this code recurse natively.  Line numbering, hashing and token counts are
// plain C++ on code points.
#include "chunker.h"

#include "bridge/args.h"
#include "bridge/text.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace brivane::scarvel {

using namespace brivane::bridge;

namespace {

// ---------------------------------------------------------------------------
// Host objects shared by every load of the module (interned names, the
// syntax-tree classes, ast.unparse, compile).  Made once under the GIL and
// kept for the life of the process.

struct Host {
    // attribute names
    PyObject *lineno, *end_lineno, *body, *name, *args, *arg, *annotation, *returns, *func, *keywords,
        *value, *names, *module, *level, *id, *attr, *kind, *fields, *create_chunk;
    // CodeChunk and ChunkCall keys
    PyObject *k_hash_id, *k_content, *k_type, *k_name, *k_start_line, *k_end_line, *k_language,
        *k_token_count, *k_chunk_type, *k_signature, *k_parameters, *k_return_type, *k_calls,
        *k_external_imports, *k_target, *k_line, *k_parameters_passed;
    // names read from `models`
    PyObject *m_CodeChunk, *m_FileLanguage, *m_PYTHON, *m_ratio;
    // fixed texts
    PyObject *t_python, *t_text, *t_file, *t_unknown, *t_empty, *t_block, *t_dot_block, *t_class,
        *t_function, *t_method, *t_import, *t_assignment, *t_mixed, *t_comma, *t_dot, *t_star, *t_eq,
        *t_filename, *t_exec;
    // syntax-tree classes
    PyTypeObject *AST, *stmt, *excepthandler, *match_case, *FunctionDef, *AsyncFunctionDef, *ClassDef,
        *Import, *ImportFrom, *Assign, *Pass, *Expr, *Call, *Name, *Attribute, *Starred, *Constant;
    std::vector<PyTypeObject*> leaf_types;  // subtrees that never hold a call
    // For these, subclasses count as well: `Load` derives from `expr_context` and `Add` from
    // `operator`, so the concrete classes need no listing.
    std::vector<PyTypeObject*> leaf_bases;
    // `pass_body` is one list with a single `pass` node, lent to each definition whose header
    // `signature` renders. It is shared, so nothing may change it.
    PyObject *unparse, *compile, *flags, *pass_body;
    PyObject* one;  // int 1
};

// Null until `init_host` has run. The references inside are not released, which is what lets the
// code below pass the raw pointers around without counting.
Host* g_host = nullptr;

PyObject* intern(const char* s) {
    PyObject* r = PyUnicode_InternFromString(s);
    if (!r) throw nb::python_error();
    return r;
}

// Returns a new reference that the caller must own or keep for the process; a failed lookup leaves
// as a C++ exception with the Python error inside.
PyObject* getattr_new(PyObject* o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o, name);
    if (!r) throw nb::python_error();
    return r;
}

// The check matters because the result is later compared with `Py_TYPE` and given to
// `PyType_IsSubtype`, which need a real type object.
PyTypeObject* ast_type(PyObject* ast, const char* name) {
    PyObject* t = PyObject_GetAttrString(ast, name);
    if (!t) throw nb::python_error();
    if (!PyType_Check(t)) throw nb::type_error("ast class expected");
    return reinterpret_cast<PyTypeObject*>(t);  // reference kept for the process
}

// Needs `init_host` to have succeeded first; the pointer is not tested here.
const Host& H() { return *g_host; }

// ---------------------------------------------------------------------------
// Small helpers on host objects.

nb::object attr(nb::handle o, PyObject* name) { return nb::steal(getattr_new(o.ptr(), name)); }

// getattr(o, name, None) for AttributeError only.
nb::object attr_opt(PyObject* o, PyObject* name) {
    PyObject* r = PyObject_GetAttr(o, name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        // The error has to be cleared before going on, or the next Python call would run with an
        // exception still pending.
        PyErr_Clear();
        return nb::none();
    }
    return nb::steal(r);
}

nb::object concat(nb::handle a, nb::handle b) {
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object join(PyObject* sep, nb::handle items) {
    PyObject* r = PyUnicode_Join(sep, items.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

void list_append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw nb::python_error();
}

// The dict takes its own references to key and value, so callers may pass temporaries, as
// `parameters` does with a freshly read name.
void dict_set(nb::handle d, PyObject* key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw nb::python_error();
}

nb::object new_int(long long v) {
    PyObject* r = PyLong_FromLongLong(v);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The exact-list and size checks are what allow the unchecked item access below, provided `slot`
// is below `kDataSize`. The result owns a reference, so it stays alive even if the list entry is
// replaced.
nb::object data_slot(nb::handle data, ModuleData slot) {
    if (!PyList_CheckExact(data.ptr()) || PyList_GET_SIZE(data.ptr()) != kDataSize)
        throw nb::type_error("scarvel: bad module data");
    return nb::borrow(PyList_GET_ITEM(data.ptr(), slot));
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters. The buffer of 24 therefore
// holds any input, and the error code of `to_chars` needs no test.
void append_decimal(std::u32string& out, long long v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    for (char* p = buf; p < res.ptr; ++p) out.push_back(static_cast<char32_t>(*p));
}

// Both pointers are borrowed. Whoever fills an `Extra` must keep the objects alive until the
// record has been made.
struct Extra {
    PyObject* key;
    PyObject* value;
};

// The host's name of a callable in its messages: "module.Qualname()".
std::string function_str(PyObject* fn) {
    nb::str qualname("__qualname__"), modname("__module__");
    nb::object qual = attr_opt(fn, qualname.ptr());
    // An object without a `__qualname__`, such as a plain instance, is shown by its `str()`.
    if (qual.is_none()) return nb::cast<std::string>(nb::str(nb::handle(fn)));
    nb::object mod = attr_opt(fn, modname.ptr());
    std::string q = nb::cast<std::string>(nb::str(qual));
    // Builtins are shown without their module, so a `CodeChunk` from "app.models" reads
    // "app.models.CodeChunk()", while `dict` reads "dict()".
    if (!mod.is_none() && PyUnicode_Check(mod.ptr()) && PyUnicode_CompareWithASCIIString(mod.ptr(), "builtins") != 0)
        return nb::cast<std::string>(nb::str(mod)) + "." + q + "()";
    return q + "()";
}

// ---------------------------------------------------------------------------
// Record building: numbered content, chunk hash, token count, CodeChunk call.

nb::object build_chunk(nb::handle data, std::u32string_view content, nb::handle chunk_type, nb::handle name,
                       nb::handle start_line, nb::handle end_line, nb::handle language, const Extra* extras,
                       size_t n_extras) {
    const Host& h = H();
    // `CodeChunk` and the ratio are read from `models` for each record, so replacing either
    // attribute takes effect with the next chunk.
    nb::object models = data_slot(data, kModels);

    // 1. Numbered content, lines by the str.splitlines rule.
    std::vector<std::u32string_view> lines = split_lines(content);
    std::u32string numbered;
    size_t total = 0;
    // The 16 covers two spaces, "line:" and a number of up to 9 digits. It is an estimate to avoid
    // regrowth; longer numbers still fit because the string can grow.
    for (auto l : lines) total += l.size() + 16;
    numbered.reserve(total);
    int overflow = 0;
    long long first = PyLong_AsLongLongAndOverflow(start_line.ptr(), &overflow);
    // -1 is also a valid value, so it means failure only together with a pending error.
    if (first == -1 && PyErr_Occurred()) throw nb::python_error();
    // Guarantees that `first + i` stays within 64 bits for each line. A start below the 64-bit
    // range sets `overflow` too and takes the slow way.
    bool small = !overflow && first <= std::numeric_limits<long long>::max() - static_cast<long long>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) numbered.push_back(U' ');
        numbered.append(U"line:");
        if (small) {
            append_decimal(numbered, first + static_cast<long long>(i));
        } else {  // beyond 64 bits: the host's own int arithmetic and str()
            nb::object k = new_int(static_cast<long long>(i));
            PyObject* sum = PyNumber_Add(start_line.ptr(), k.ptr());
            if (!sum) throw nb::python_error();
            nb::object s = nb::steal(sum);
            PyObject* txt = PyObject_Str(s.ptr());
            if (!txt) throw nb::python_error();
            numbered.append(to_u32(nb::steal(txt)));
        }
        numbered.push_back(U' ');
        numbered.append(lines[i]);
    }

    // 2. Chunk hash of the raw content.
    std::string hex = chunk_hash(content);
    nb::object hash_id = nb::steal(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size())));
    if (!hash_id.is_valid()) throw nb::python_error();

    // 3. Token count: code points of the numbered content times the ratio.
    nb::object ratio = attr(models, h.m_ratio);
    size_t n_chars = numbered.size();
    nb::object tokens;
    // The labels count as characters too. The conversion cuts towards zero as `int()` does: 10
    // characters at a ratio of 0.25 give 2.5 and so 2. An infinite or NaN product raises.
    if (PyFloat_CheckExact(ratio.ptr())) {
        double p = static_cast<double>(n_chars) * PyFloat_AS_DOUBLE(ratio.ptr());
        PyObject* r = PyLong_FromDouble(p);
        if (!r) throw nb::python_error();
        tokens = nb::steal(r);
    } else {
        // An int, a Fraction or a float subclass is multiplied by Python's own rules, and a result
        // that is not a plain int goes through `int()`.
        nb::object n = new_int(static_cast<long long>(n_chars));
        PyObject* prod = PyNumber_Multiply(n.ptr(), ratio.ptr());
        if (!prod) throw nb::python_error();
        tokens = nb::steal(prod);
        if (!PyLong_CheckExact(tokens.ptr())) {
            PyObject* r = PyNumber_Long(tokens.ptr());
            if (!r) throw nb::python_error();
            tokens = nb::steal(r);
        }
    }
    nb::object numbered_str = from_u32(numbered);

    // 4. Extra fields may not repeat the record's own keys.
    nb::object code_chunk = attr(models, h.m_CodeChunk);
    PyObject* const own[] = {h.k_hash_id, h.k_content, h.k_type, h.k_name,
                             h.k_start_line, h.k_end_line, h.k_language, h.k_token_count};
    // Without this check a repeated key would silently overwrite the record's value in the dict
    // below. A caller of `_create_chunk` can get here with `type=`, because that parameter is
    // called `chunk_type` and `type` ends up among the extras.
    for (size_t i = 0; i < n_extras; ++i) {
        for (PyObject* k : own) {
            // The comparison returns -1 for "less than" as well as for failure, hence the look at
            // the pending error.
            int eq = PyUnicode_Compare(extras[i].key, k);
            if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
            if (eq == 0) {
                std::string msg = function_str(code_chunk.ptr()) + " got multiple values for keyword argument '" +
                                  nb::cast<std::string>(nb::str(nb::handle(k))) + "'";
                throw nb::type_error(msg.c_str());
            }
        }
    }

    // 5. CodeChunk(hash_id=..., content=..., type=..., name=..., start_line=...,
    //    end_line=..., language=..., token_count=..., **extras)
    nb::dict kw;
    dict_set(kw, h.k_hash_id, hash_id);
    dict_set(kw, h.k_content, numbered_str);
    dict_set(kw, h.k_type, chunk_type);
    dict_set(kw, h.k_name, name);
    dict_set(kw, h.k_start_line, start_line);
    dict_set(kw, h.k_end_line, end_line);
    dict_set(kw, h.k_language, language);
    dict_set(kw, h.k_token_count, tokens);
    for (size_t i = 0; i < n_extras; ++i) dict_set(kw, extras[i].key, nb::handle(extras[i].value));
    nb::tuple no_args;
    PyObject* r = PyObject_Call(code_chunk.ptr(), no_args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// How a chunker makes its records: through its own `_create_chunk`, which a
// Python subclass may override.  When it is ours, the record is built
// directly from code points (no intermediate str for the raw content).
struct Maker {
    // Borrowed, so the module data must outlive the maker.
    nb::handle data;
    nb::object bound;  // set when `_create_chunk` is not ours
    bool fast = false;

    // The lookup happens once. A `_create_chunk` replaced while a file is being chunked is not
    // noticed until the next maker.
    Maker(nb::handle data_, nb::handle self) : data(data_) {
        nb::object b = attr(self, H().create_chunk);
        nb::object ours = data_slot(data, kCreateChunk);
        // Both halves are needed: the function must be ours, and it must be bound to this very
        // object. An override in a subclass or a callable stored on the instance fails the test
        // and is then called through Python.
        fast = PyMethod_Check(b.ptr()) && PyMethod_GET_FUNCTION(b.ptr()) == ours.ptr() &&
               PyMethod_GET_SELF(b.ptr()) == self.ptr();
        if (!fast) bound = std::move(b);
    }

    nb::object make(std::u32string_view content, nb::handle content_str, nb::handle chunk_type, nb::handle name,
                    nb::handle start_line, nb::handle end_line, nb::handle language, const Extra* extras,
                    size_t n_extras) {
        if (fast) return build_chunk(data, content, chunk_type, name, start_line, end_line, language, extras, n_extras);
        const Host& h = H();
        // The syntax-tree chunker passes no string, so one is made here, where an override needs
        // it. The direct way above never pays for it.
        nb::object text = content_str.is_valid() ? nb::borrow(content_str) : nb::object(from_u32(content));
        nb::dict kw;
        dict_set(kw, h.k_content, text);
        // The method takes `chunk_type`, while the record built from it stores the value under
        // `type`.
        dict_set(kw, h.k_chunk_type, chunk_type);
        dict_set(kw, h.k_name, name);
        dict_set(kw, h.k_start_line, start_line);
        dict_set(kw, h.k_end_line, end_line);
        dict_set(kw, h.k_language, language);
        for (size_t i = 0; i < n_extras; ++i) dict_set(kw, extras[i].key, nb::handle(extras[i].value));
        nb::tuple no_args;
        PyObject* r = PyObject_Call(bound.ptr(), no_args.ptr(), kw.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    }
};

// ---------------------------------------------------------------------------
// Whole-file chunking.

nb::object text_chunks(nb::handle data, nb::handle self, nb::str content, nb::str file_path) {
    const Host& h = H();
    std::u32string text = to_u32(content);
    size_t n = split_lines(text).size();

    nb::object name;
    Py_ssize_t plen = PyUnicode_GET_LENGTH(file_path.ptr());
    if (plen == 0) {
        name = nb::borrow(h.t_unknown);
    } else {
        // Searched from the end for the last slash: "src/app.py" gives "app.py", "app.py" stays
        // whole and "src/" gives an empty name. A backslash is an ordinary character here.
        Py_ssize_t slash = PyUnicode_FindChar(file_path.ptr(), '/', 0, plen, -1);
        if (slash == -2) throw nb::python_error();
        if (slash < 0) {
            name = file_path;
        } else {
            PyObject* r = PyUnicode_Substring(file_path.ptr(), slash + 1, plen);
            if (!r) throw nb::python_error();
            name = nb::steal(r);
        }
    }

    Maker maker(data, self);
    nb::object end = new_int(static_cast<long long>(n));
    nb::object chunk = maker.make(text, content, nb::handle(h.t_file), name, nb::handle(h.one), end,
                                  nb::handle(h.t_text), nullptr, 0);
    nb::list out;
    list_append(out, chunk);
    return out;
}

// The fallback makes its records through a new instance of the text chunker class. A
// `_create_chunk` overridden on the Python chunker is thus not used for them.
nb::object new_text_chunker_chunks(nb::handle data, nb::str content, nb::str file_path) {
    nb::object cls = data_slot(data, kTextChunker);
    PyObject* inst = PyObject_CallNoArgs(cls.ptr());
    if (!inst) throw nb::python_error();
    nb::object chunker = nb::steal(inst);
    return text_chunks(data, chunker, content, file_path);
}

// ---------------------------------------------------------------------------
// Syntax-tree chunking.

struct TypeInfo {
    // Owns the sequence that `fields` points into. Moving a `TypeInfo` is fine, since the Python
    // object itself stays where it is.
    nb::object fields_tuple;
    std::vector<PyObject*> fields;  // borrowed from fields_tuple
    bool leaf = false;              // its subtree never holds a call
    bool stmt_like = false;         // a statement, except handler or match case
};

class PyChunker {
public:
    // `lines_` holds views into `src_`, so `src_` must be filled first and not change afterwards,
    // and the chunker must not be copied or moved.
    PyChunker(nb::handle data, nb::handle self, nb::str content)
        : h_(H()), data_(data), maker_(data, self), src_(to_u32(content)) {
        lines_ = split_source_lines(src_);
        long long budget = static_cast<long long>(Py_GetRecursionLimit()) - python_depth();
        // With a recursion limit of 1000 and 20 frames in use, this gives (980 - 50) / 10 - 2 = 91
        // levels. Close to the limit it drops below 2 or becomes negative, which turns the
        // shortcuts off.
        fast_levels_ = (budget - kUnparseMargin) / kUnparseFramesPerLevel - 2;
        long_literal_ = has_long_word(src_);
    }

    // Returns the chunks (possibly empty).
    nb::list run(nb::handle tree) {
        // Has to come before `process`, because the same list object is handed to each chunk as it
        // is made.
        external_imports_ = external_imports(tree.ptr());
        nb::object body = attr(tree, h_.body);
        process(body);
        return chunks_;
    }

private:
    // A statement waiting to be grouped. The Python ints go into the record unchanged; `first` and
    // `last` are their 64-bit forms for slicing and comparing.
    struct Buffered {
        nb::object node;
        nb::object lineno, end_lineno;
        long long first, last;
    };
    // One statement list being worked through. `next` is where the work resumes once a nested
    // definition has been finished, and `buffer` holds the plain statements not yet turned into a
    // chunk.
    struct Frame {
        nb::object nodes;
        Py_ssize_t next = 0;
        nb::object prefix;  // "" for the module
        std::vector<Buffered> buffer;
    };

    // ast.unparse recurses in Python, about three to six frames for each
    // level of the tree, so a deep tree fails with RecursionError, and so does
    // an int literal whose decimal form is longer than the int/str digit limit.
    // The shortcuts below (names and dotted names written directly, a header
    // rendered without its body) are taken only where the unparser provably
    // succeeds: the tree is at most `fast_levels_` deep and, for a whole
    // definition, the source holds no word long enough to be such a literal.
    // Anywhere else the unparser itself decides.
    static constexpr long long kUnparseFramesPerLevel = 10;
    static constexpr long long kUnparseMargin = 50;
    // An int below 2**2000 has at most 603 digits, under the smallest digit
    // limit the host accepts (640); a literal at or above it spells more than
    // 500 letters, digits or underscores in a row.
    static constexpr size_t kLongWord = 500;

    static long long python_depth() {
        long long depth = 0;
        PyFrameObject* f = PyThreadState_GetFrame(PyThreadState_Get());
        while (f) {
            ++depth;
            // Both frame calls return new references, so the current frame is released only after
            // its caller has been fetched.
            PyFrameObject* back = PyFrame_GetBack(f);
            Py_DECREF(f);
            f = back;
        }
        return depth;
    }

    static bool has_long_word(std::u32string_view s) {
        // The scan covers the whole source, strings and comments included. A long word in a string
        // therefore also disables the header shortcut in `signature`, which costs time but does
        // not change the result.
        size_t run = 0;
        for (char32_t c : s) {
            bool word = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_';
            run = word ? run + 1 : 0;
            if (run > kLongWord) return true;
        }
        return false;
    }

    const Host& h_;
    nb::handle data_;
    Maker maker_;
    std::u32string src_;
    long long fast_levels_ = 0;
    bool long_literal_ = false;
    std::vector<std::u32string_view> lines_;
    nb::list chunks_;
    nb::object external_imports_;
    // Entries are filled on first use. The container must keep its elements in place when it
    // grows: `append_calls` holds one entry by reference while looking up the types of the
    // children.
    std::unordered_map<PyTypeObject*, TypeInfo> types_;

    const TypeInfo& info(PyTypeObject* t) {
        auto it = types_.find(t);
        if (it != types_.end()) return it->second;
        TypeInfo ti;
        PyObject* f = PyObject_GetAttr(reinterpret_cast<PyObject*>(t), h_.fields);
        if (!f) {
            // A type without `_fields` is treated as having no children; other errors go to the
            // caller.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            ti.fields_tuple = nb::tuple();
        } else {
            ti.fields_tuple = nb::steal(f);
        }
        // Gives back the same tuple or list, or a new list for other sequences. Keeping this
        // object is what keeps the borrowed field names below alive.
        PyObject* seq = PySequence_Fast(ti.fields_tuple.ptr(), "_fields must be a sequence");
        if (!seq) throw nb::python_error();
        ti.fields_tuple = nb::steal(seq);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i)
            ti.fields.push_back(PySequence_Fast_GET_ITEM(seq, i));
        // The listed types must match exactly, whereas the bases also take in their subclasses.
        for (PyTypeObject* lt : h_.leaf_types) ti.leaf = ti.leaf || t == lt;
        for (PyTypeObject* lb : h_.leaf_bases) ti.leaf = ti.leaf || PyType_IsSubtype(t, lb);
        ti.stmt_like = PyType_IsSubtype(t, h_.stmt) || PyType_IsSubtype(t, h_.excepthandler) ||
                       PyType_IsSubtype(t, h_.match_case);
        return types_.emplace(t, std::move(ti)).first->second;
    }

    // The node rendered by ast.unparse; an invalid object when it cannot be
    // rendered (an ordinary exception, which is dropped).  Names, dotted names
    // and starred names are written directly: the unparser writes them as is.
    nb::object render(PyObject* node) {
        PyTypeObject* t = Py_TYPE(node);
        // The simplest shortcuts cover up to two levels, such as a starred name, so below two even
        // those are left to the unparser.
        if (fast_levels_ < 2) {
            // no room for the shortcuts: the unparser below decides
        } else if (t == h_.Name) {
            nb::object id = attr_opt(node, h_.id);
            if (PyUnicode_CheckExact(id.ptr())) return id;
        } else if (t == h_.Attribute) {
            // The tree of `a.b.c` has `c` on the outside, so the parts are collected as c, b, a
            // and reversed before joining.
            nb::list parts;
            nb::object cur = nb::borrow(node);
            while (Py_TYPE(cur.ptr()) == h_.Attribute) {
                // Counts the levels so far, this attribute and the name below it. With 3 levels
                // allowed `a.b.c` passes, but `a.b.c.d` stops here with an attribute still in
                // `cur`, fails the name test below and goes to the unparser.
                if (static_cast<long long>(PyList_GET_SIZE(parts.ptr())) + 2 > fast_levels_) break;
                nb::object a = attr_opt(cur.ptr(), h_.attr);
                if (!PyUnicode_CheckExact(a.ptr())) break;
                list_append(parts, a);
                cur = attr_opt(cur.ptr(), h_.value);
            }
            // A chain that starts from something else, as in `f().x`, falls through to the
            // unparser.
            if (Py_TYPE(cur.ptr()) == h_.Name) {
                nb::object id = attr_opt(cur.ptr(), h_.id);
                if (PyUnicode_CheckExact(id.ptr())) {
                    list_append(parts, id);
                    if (PyList_Reverse(parts.ptr()) < 0) throw nb::python_error();
                    return join(h_.t_dot, parts);
                }
            }
        } else if (t == h_.Constant) {
            // The unparser writes repr(value) for these (floats only when finite,
            // since it spells infinities differently), with "u" for kind "u".
            nb::object v = attr_opt(node, h_.value);
            PyObject* vp = v.ptr();
            bool plain = PyUnicode_CheckExact(vp) || PyLong_CheckExact(vp) || PyBool_Check(vp) || vp == Py_None ||
                         PyBytes_CheckExact(vp) || (PyFloat_CheckExact(vp) && std::isfinite(PyFloat_AS_DOUBLE(vp)));
            if (plain && attr_opt(node, h_.kind).is_none()) {
                PyObject* r = PyObject_Repr(vp);
                if (r) return nb::steal(r);
                // `repr` of an int beyond the digit limit raises ValueError, which counts as
                // "cannot be rendered". Exceptions outside `Exception`, such as KeyboardInterrupt,
                // are passed on.
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
                PyErr_Clear();
                return nb::object();
            }
        } else if (t == h_.Starred) {
            nb::object v = attr_opt(node, h_.value);
            if (Py_TYPE(v.ptr()) == h_.Name) {
                nb::object id = attr_opt(v.ptr(), h_.id);
                if (PyUnicode_CheckExact(id.ptr())) return concat(nb::handle(h_.t_star), id);
            }
        }
        PyObject* r = PyObject_CallOneArg(h_.unparse, node);
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
            return nb::object();
        }
        return nb::steal(r);
    }

    // ---- extractors

    // First line of the rendered definition, ":" stripped from its end; the
    // name when the definition cannot be rendered.  Where the whole definition
    // surely renders (`depth` levels deep, see fast_levels_), only the header
    // is rendered, with the body swapped for `pass` meanwhile: the first line
    // is the same and the cost per definition small.
    nb::object signature(PyObject* def, long long depth) {
        PyObject* r = nullptr;
        // The depth comes from the walk in `append_calls`. The two added levels keep a reserve,
        // and a long word anywhere in the source rules the shortcut out.
        if (!long_literal_ && depth + 2 <= fast_levels_) {
            nb::object body = attr(nb::handle(def), h_.body);
            if (PyObject_SetAttr(def, h_.body, h_.pass_body) < 0) throw nb::python_error();
            r = PyObject_CallOneArg(h_.unparse, def);
            // An error from the unparser is taken aside first, because setting the attribute must
            // not run with an exception pending. The body has to go back even after a failure:
            // `process` reads it afterwards to find the nested definitions.
            PyObject* exc = PyErr_GetRaisedException();
            int restored = PyObject_SetAttr(def, h_.body, body.ptr());
            // The tree is no longer intact if this fails, so the error is raised and the set-aside
            // objects are released by hand.
            if (restored < 0) {
                Py_XDECREF(exc);
                Py_XDECREF(r);
                throw nb::python_error();
            }
            // Puts the unparser's error back for the check below; after a successful rendering
            // this is null and leaves no error set.
            PyErr_SetRaisedException(exc);
        } else {
            r = PyObject_CallOneArg(h_.unparse, def);
        }
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
            PyErr_Clear();
            return attr(nb::handle(def), h_.name);
        }
        nb::object text = nb::steal(r);
        Py_ssize_t n = PyUnicode_GET_LENGTH(r);
        Py_ssize_t nl = PyUnicode_FindChar(r, '\n', 0, n, 1);
        if (nl == -2) throw nb::python_error();
        // A rendering without a line break is used whole. "def f(a, b=1):" becomes "def f(a,
        // b=1)".
        Py_ssize_t end = nl < 0 ? n : nl;
        while (end > 0 && PyUnicode_READ_CHAR(r, end - 1) == ':') --end;
        PyObject* s = PyUnicode_Substring(r, 0, end);
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }

    // Lists the plain parameters in order, `self` included. Positional-only, keyword-only and
    // starred parameters sit in other fields of the node and are not read: `def f(a: int, *, b)`
    // gives one entry, with name "a" and type "int".
    nb::list parameters(PyObject* def) {
        nb::list out;
        nb::object args = attr(nb::handle(def), h_.args);
        nb::object plain = attr(args, h_.args);
        nb::object seq = nb::steal(PySequence_Fast(plain.ptr(), "parameters must be a sequence"));
        if (!seq.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            PyObject* a = PySequence_Fast_GET_ITEM(seq.ptr(), i);
            nb::dict p;
            dict_set(p, h_.k_name, attr(nb::handle(a), h_.arg));
            nb::object ann = attr(nb::handle(a), h_.annotation);
            if (!ann.is_none()) {
                nb::object r = render(ann.ptr());
                // Without an annotation, or with one that cannot be rendered, the entry has no
                // `type` key at all.
                if (r.is_valid()) dict_set(p, h_.k_type, r);
            }
            list_append(out, p);
        }
        return out;
    }

    nb::object return_type(PyObject* def) {
        nb::object ret = attr(nb::handle(def), h_.returns);
        // A missing annotation and one that cannot be rendered both give the empty string.
        if (ret.is_none()) return nb::borrow(h_.t_empty);
        nb::object r = render(ret.ptr());
        return r.is_valid() ? r : nb::borrow(h_.t_empty);
    }

    // The rendered parts of one call, kept for the whole file: a call inside a
    // method is listed by the class, the method and the method's grouped run.
    struct CallParts {
        nb::object target, line, passed;  // target invalid: the call cannot be rendered
    };
    // Keyed by the address of the call node without owning it. The tree must stay alive as long as
    // the chunker, or a new node at an old address would be given the wrong parts.
    std::unordered_map<PyObject*, CallParts> call_parts_;

    const CallParts& parts_of(PyObject* call) {
        auto it = call_parts_.find(call);
        if (it != call_parts_.end()) return it->second;
        // Target, positional arguments and keywords are rendered in that order, and the first
        // failure ends the work. `target` is stored at the very end, so a call is either complete
        // or marked as not renderable.
        CallParts cp;
        cp.line = attr_opt(call, h_.lineno);
        nb::object target = render(attr(nb::handle(call), h_.func).ptr());
        nb::list parts;
        bool ok = target.is_valid();
        if (ok) {
            nb::object args = nb::steal(PySequence_Fast(attr(nb::handle(call), h_.args).ptr(), "args must be a sequence"));
            if (!args.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(args.ptr()); ++i) {
                nb::object r = render(PySequence_Fast_GET_ITEM(args.ptr(), i));
                ok = r.is_valid();
                if (ok) list_append(parts, r);
            }
        }
        if (ok) {
            nb::object kws = nb::steal(PySequence_Fast(attr(nb::handle(call), h_.keywords).ptr(), "keywords must be a sequence"));
            if (!kws.is_valid()) throw nb::python_error();
            for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(kws.ptr()); ++i) {
                PyObject* kw = PySequence_Fast_GET_ITEM(kws.ptr(), i);
                nb::object name = attr(nb::handle(kw), h_.arg);
                if (name.is_none()) continue;  // "**" expansions are left out
                nb::object r = render(attr(nb::handle(kw), h_.value).ptr());
                ok = r.is_valid();
                if (ok) list_append(parts, concat(concat(name, nb::handle(h_.t_eq)), r));
            }
        }
        // For `app.run(host, port=80, **opts)` the target is "app.run" and the arguments read
        // "host, port=80".
        if (ok) {
            cp.target = std::move(target);
            cp.passed = join(h_.t_comma, parts);
        }
        return call_parts_.emplace(call, std::move(cp)).first->second;
    }

    // One ChunkCall map (a new one for every chunk), or an invalid object
    // when a part of the call cannot be rendered.
    nb::object call_entry(PyObject* call, nb::handle owner) {
        const CallParts& cp = parts_of(call);
        if (!cp.target.is_valid()) return {};
        nb::dict entry;
        dict_set(entry, h_.k_target, cp.target);
        // A call without a line number of its own gets the line of the statement or definition
        // whose calls are being listed.
        dict_set(entry, h_.k_line, cp.line.is_none() ? attr(owner, h_.lineno) : cp.line);
        dict_set(entry, h_.k_parameters_passed, cp.passed);
        return entry;
    }

    // Calls under `node` (itself included) in ast.walk order: breadth-first,
    // children in _fields order.  Subtrees that cannot hold a call (names,
    // constants, contexts, operators, imports, ...) are not queued; leaving
    // them out does not change the order of the others.  `depth`, when given,
    // receives a bound on the depth of the tree under `node` (the levels
    // queued, plus two for the subtrees left out).
    void append_calls(PyObject* node, nb::handle out, long long* depth = nullptr) {
        // The two vectors run in parallel and must be changed together. `head` marks the next node
        // to visit, so nothing is removed from the front at each step.
        std::vector<nb::object> queue;
        std::vector<long long> level;  // level of each queued node below `node`
        queue.emplace_back(nb::borrow(node));
        level.push_back(0);
        long long deepest = 0;
        for (size_t head = 0; head < queue.size(); ++head) {
            // Moved out so that the node is held by `n` alone from here on, even if the queue is
            // reallocated by the pushes below.
            nb::object n = std::move(queue[head]);
            const long long below = level[head] + 1;
            deepest = std::max(deepest, level[head]);
            const TypeInfo& ti = info(Py_TYPE(n.ptr()));
            for (PyObject* f : ti.fields) {
                PyObject* v = PyObject_GetAttr(n.ptr(), f);
                if (!v) {
                    // A node may lack an optional field; it is skipped like an empty one.
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                    PyErr_Clear();
                    continue;
                }
                nb::object value = nb::steal(v);
                if (PyObject_TypeCheck(v, h_.AST)) {
                    if (!info(Py_TYPE(v)).leaf) {
                        queue.push_back(std::move(value));
                        level.push_back(below);
                    }
                } else if (PyList_Check(v)) {
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
                        PyObject* item = PyList_GET_ITEM(v, i);
                        if (PyObject_TypeCheck(item, h_.AST) && !info(Py_TYPE(item)).leaf) {
                            queue.emplace_back(nb::borrow(item));
                            level.push_back(below);
                        }
                    }
                }
            }
            // A call is listed when it is visited, not when it is found. That gives the
            // breadth-first order: `f(g(x)).h()` lists "f(g(x)).h", then "f", then "g".
            if (Py_TYPE(n.ptr()) == h_.Call) {
                nb::object e = call_entry(n.ptr(), nb::handle(node));
                if (e.is_valid()) list_append(out, e);
            }
            // With 5000 entries and `head` at 2501, the first 2502 are dropped. The size limit
            // keeps small queues from being shifted around for little gain.
            if (queue.size() > 4096 && head * 2 > queue.size()) {  // keep the queue small
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head + 1));
                level.erase(level.begin(), level.begin() + static_cast<std::ptrdiff_t>(head + 1));
                // The unsigned wrap is intended: the loop's increment turns it into 0, the first
                // entry not yet visited.
                head = static_cast<size_t>(-1);
            }
        }
        // For `def f(): pass` the deepest queued node is the arguments node at level 1, which
        // gives 3, while the tree has 2 levels. The bound may be too high, which merely sends
        // `signature` to the full rendering sooner.
        if (depth) *depth = deepest + 2;
    }

    nb::list calls(PyObject* node, long long* depth = nullptr) {
        nb::list out;
        append_calls(node, out, depth);
        return out;
    }

    // Top-level names of every absolute import of the file, distinct and in
    // code-point order.  Imports are statements, so only statement lists are
    // searched; the order of the search does not matter for a sorted set.
    nb::object external_imports(PyObject* tree) {
        std::set<std::u32string> found;
        std::vector<nb::object> stack;
        stack.emplace_back(nb::borrow(tree));
        // "os.path" is cut at the dot to "os". Without a dot `find` returns npos and `substr`
        // keeps the whole name.
        auto add_top = [&](nb::handle dotted) {
            std::u32string s = to_u32(dotted);
            found.insert(s.substr(0, s.find(U'.')));
        };
        while (!stack.empty()) {
            nb::object n = std::move(stack.back());
            stack.pop_back();
            PyTypeObject* t = Py_TYPE(n.ptr());
            if (t == h_.Import) {
                nb::object names = nb::steal(PySequence_Fast(attr(n, h_.names).ptr(), "names must be a sequence"));
                if (!names.is_valid()) throw nb::python_error();
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.ptr()); ++i)
                    add_top(attr(nb::handle(PySequence_Fast_GET_ITEM(names.ptr(), i)), h_.name));
                continue;
            }
            if (t == h_.ImportFrom) {
                nb::object level = attr(n, h_.level);
                nb::object mod = attr(n, h_.module);
                // Level 0 is an absolute import, so `from a.b import c` adds "a" and `from .
                // import c` adds nothing. A level that is not an int counts as not absolute.
                int zero = PyLong_Check(level.ptr()) ? PyObject_Not(level.ptr()) : 0;
                if (zero < 0) throw nb::python_error();
                if (zero && PyUnicode_Check(mod.ptr()) && PyUnicode_GET_LENGTH(mod.ptr()) > 0) add_top(mod);
                continue;
            }
            const TypeInfo& ti = info(t);
            for (PyObject* f : ti.fields) {
                nb::object v = attr_opt(n.ptr(), f);
                if (!PyList_Check(v.ptr())) continue;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
                    PyObject* item = PyList_GET_ITEM(v.ptr(), i);
                    // Handlers and match cases are let through because they hold statement lists
                    // themselves; an import under `except ImportError:` would be missed otherwise.
                    if (PyObject_TypeCheck(item, h_.AST) && info(Py_TYPE(item)).stmt_like)
                        stack.emplace_back(nb::borrow(item));
                }
            }
        }
        nb::list out;
        for (const auto& s : found) list_append(out, from_u32(s));
        return out;
    }

    // ---- chunks

    // Lines start..end (1-based, inclusive) of the source, joined with "\n";
    // Python slice rules for lines[start-1:end].
    std::u32string segment(long long start, long long end) const {
        long long n = static_cast<long long>(lines_.size());
        auto clamp = [n](long long i) {
            if (i < 0) i += n;
            if (i < 0) i = 0;
            if (i > n) i = n;
            return i;
        };
        long long lo = clamp(start - 1), hi = clamp(end);
        std::u32string out;
        for (long long i = lo; i < hi; ++i) {
            if (i > lo) out.push_back(U'\n');
            out.append(lines_[static_cast<size_t>(i)]);
        }
        return out;
    }

    // The 64-bit numbers pick the text, while the Python ints are what the record receives. The
    // chunk goes to the end of `chunks_`, so the order of the calls is the order of the result.
    void make(long long first, long long last, nb::handle lineno, nb::handle end_lineno, PyObject* type,
              nb::handle name, const Extra* extras, size_t n_extras) {
        std::u32string seg = segment(first, last);
        nb::object chunk = maker_.make(seg, nb::handle(), nb::handle(type), name, lineno, end_lineno,
                                       nb::handle(h_.t_python), extras, n_extras);
        list_append(chunks_, chunk);
    }

    // Inside "Outer" a definition `run` is named "Outer.run"; at module level the prefix is empty
    // and the name stays bare.
    nb::object child_name(nb::handle prefix, nb::handle name) {
        if (PyUnicode_GET_LENGTH(prefix.ptr()) == 0) return nb::borrow(name);
        return concat(concat(prefix, nb::handle(h_.t_dot)), name);
    }

    void flush(Frame& f) {
        // Two definitions in a row leave nothing between them, and no empty chunk is made.
        if (f.buffer.empty()) return;
        const Buffered* last = &f.buffer.front();
        bool has_import = false, has_assign = false;
        nb::list all_calls;
        for (const auto& b : f.buffer) {
            // The chunk ends with the statement that reaches furthest down, which need not be the
            // last one when several share a line.
            if (b.last > last->last) last = &b;
            PyTypeObject* t = Py_TYPE(b.node.ptr());
            has_import = has_import || t == h_.Import || t == h_.ImportFrom;
            has_assign = has_assign || t == h_.Assign;
            append_calls(b.node.ptr(), all_calls);
        }
        // Looks at the exact types of the grouped statements. An import with `x = 1` is "mixed"
        // and an import with a call is "import"; `x: int = 1` is a different node type and by
        // itself gives "block".
        PyObject* type = has_import ? (has_assign ? h_.t_mixed : h_.t_import) : (has_assign ? h_.t_assignment : h_.t_block);
        nb::object name = PyUnicode_GET_LENGTH(f.prefix.ptr()) == 0 ? nb::borrow(h_.t_block)
                                                                       : concat(f.prefix, nb::handle(h_.t_dot_block));
        const Buffered& first = f.buffer.front();
        Extra extras[] = {{h_.k_calls, all_calls.ptr()}, {h_.k_external_imports, external_imports_.ptr()}};
        // The text runs from the first statement to the furthest end line, so blank lines and
        // comments in between are part of it.
        make(first.first, last->last, first.lineno, last->end_lineno, type, name, extras, 2);
        // The frame goes on being used for the statements after a definition, so its buffer must
        // be empty again.
        f.buffer.clear();
    }

    // Returns false for a missing number, in which case the statement is skipped. A value that is
    // not an integer raises.
    static bool line_of(nb::handle v, long long& out) {
        if (v.is_none()) return false;
        int overflow = 0;
        out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (out == -1 && PyErr_Occurred()) throw nb::python_error();
        // Clamped to the nearest 64-bit limit, so that comparisons still point the right way.
        if (overflow) out = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
        return true;
    }

    // Statement lists, one frame each, nested as the definitions nest.
    void process(nb::handle module_body) {
        std::vector<Frame> stack;
        stack.push_back(Frame{nb::borrow(module_body), 0, nb::borrow(h_.t_empty), {}});
        while (!stack.empty()) {
            // This reference is lost as soon as a frame is pushed or popped, so both happen as the
            // last use of `f` in a pass.
            Frame& f = stack.back();
            if (!PyList_Check(f.nodes.ptr())) throw nb::type_error("statement list expected");
            if (f.next >= PyList_GET_SIZE(f.nodes.ptr())) {
                // Statements after the last definition are still waiting here and would be lost
                // without this flush.
                flush(f);
                stack.pop_back();
                continue;
            }
            // The position moves on before the statement is handled, so the list resumes after it
            // once a nested frame has been popped.
            nb::object st = nb::borrow(PyList_GET_ITEM(f.nodes.ptr(), f.next++));
            nb::object lineno = attr_opt(st.ptr(), h_.lineno);
            nb::object end_lineno = attr_opt(st.ptr(), h_.end_lineno);
            long long first = 0, last = 0;
            if (!line_of(lineno, first) || !line_of(end_lineno, last)) continue;

            PyTypeObject* t = Py_TYPE(st.ptr());
            bool is_func = t == h_.FunctionDef || t == h_.AsyncFunctionDef;
            if (is_func || t == h_.ClassDef) {
                // The statements before a definition become a chunk first, which keeps the chunks
                // in source order and stops a group from spanning the definition.
                flush(f);
                bool nested = PyUnicode_GET_LENGTH(f.prefix.ptr()) != 0;
                // Nesting is judged by the prefix alone, so a function inside another function is
                // a "method" as well.
                PyObject* type = is_func ? (nested ? h_.t_method : h_.t_function) : h_.t_class;
                nb::object name = child_name(f.prefix, attr(st, h_.name));
                // The calls come first here only because their walk also
                // measures the depth that the signature needs; none of the
                // four depends on another.
                long long depth = 0;
                nb::object def_calls = calls(st.ptr(), &depth);
                nb::object sig = is_func ? signature(st.ptr(), depth) : nb::borrow(h_.t_empty);
                nb::object params = is_func ? nb::object(parameters(st.ptr())) : nb::object(nb::list());
                nb::object ret = is_func ? return_type(st.ptr()) : nb::borrow(h_.t_empty);
                Extra extras[] = {{h_.k_signature, sig.ptr()},
                                  {h_.k_parameters, params.ptr()},
                                  {h_.k_return_type, ret.ptr()},
                                  {h_.k_calls, def_calls.ptr()},
                                  {h_.k_external_imports, external_imports_.ptr()}};
                // The chunk covers the whole definition. Chunks made from its body later repeat
                // some of those lines under names such as "Outer.run".
                make(first, last, lineno, end_lineno, type, name, extras, 5);

                nb::object body = attr(st, h_.body);
                // A body of one `pass` or one expression, such as a lone docstring or `...`, adds
                // nothing to the chunk just made. A single `return x` does count and gives a chunk
                // "f.block".
                bool descend = false;
                if (PyList_Check(body.ptr())) {
                    Py_ssize_t n = PyList_GET_SIZE(body.ptr());
                    if (n > 1) {
                        descend = true;
                    } else if (n == 1) {
                        PyTypeObject* bt = Py_TYPE(PyList_GET_ITEM(body.ptr(), 0));
                        descend = bt != h_.Pass && bt != h_.Expr;
                    }
                }
                // The new frame is worked through before the rest of this list, so nested chunks
                // directly follow the chunk of their definition.
                if (descend) stack.push_back(Frame{body, 0, name, {}});  // `f` is not used after this
                continue;
            }

            f.buffer.push_back(Buffered{st, lineno, end_lineno, first, last});
            const Buffered& head = f.buffer.front();
            if (last - head.first + 1 >= 100) flush(f);
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------

void init_host() {
    // Later loads of the module find the objects in place and return at once.
    if (g_host) return;
    auto* h = new Host();
    h->lineno = intern("lineno");
    h->end_lineno = intern("end_lineno");
    h->body = intern("body");
    h->name = intern("name");
    h->args = intern("args");
    h->arg = intern("arg");
    h->annotation = intern("annotation");
    h->returns = intern("returns");
    h->func = intern("func");
    h->keywords = intern("keywords");
    h->value = intern("value");
    h->names = intern("names");
    h->module = intern("module");
    h->level = intern("level");
    h->id = intern("id");
    h->attr = intern("attr");
    h->kind = intern("kind");
    h->fields = intern("_fields");
    h->create_chunk = intern("_create_chunk");
    h->k_hash_id = intern("hash_id");
    h->k_content = intern("content");
    h->k_type = intern("type");
    // The same key text as the attribute, so one interned string serves both.
    h->k_name = h->name;
    h->k_start_line = intern("start_line");
    h->k_end_line = intern("end_line");
    h->k_language = intern("language");
    h->k_token_count = intern("token_count");
    h->k_chunk_type = intern("chunk_type");
    h->k_signature = intern("signature");
    h->k_parameters = intern("parameters");
    h->k_return_type = intern("return_type");
    h->k_calls = intern("calls");
    h->k_external_imports = intern("external_imports");
    h->k_target = intern("target");
    h->k_line = intern("line");
    h->k_parameters_passed = intern("parameters_passed");
    h->m_CodeChunk = intern("CodeChunk");
    h->m_FileLanguage = intern("FileLanguage");
    h->m_PYTHON = intern("PYTHON");
    h->m_ratio = intern("TOKENS_PER_CHAR_RATIO");
    h->t_python = intern("python");
    h->t_text = intern("text");
    h->t_file = intern("file");
    h->t_unknown = intern("unknown");
    h->t_empty = intern("");
    h->t_block = intern("block");
    h->t_dot_block = intern(".block");
    h->t_class = intern("class");
    h->t_function = intern("function");
    h->t_method = intern("method");
    h->t_import = intern("import");
    h->t_assignment = intern("assignment");
    h->t_mixed = intern("mixed");
    h->t_comma = intern(", ");
    h->t_dot = intern(".");
    h->t_star = intern("*");
    h->t_eq = intern("=");
    h->t_filename = intern("<unknown>");
    h->t_exec = intern("exec");

    PyObject* ast = PyImport_ImportModule("ast");
    if (!ast) throw nb::python_error();
    nb::object ast_mod = nb::steal(ast);
    h->AST = ast_type(ast, "AST");
    h->stmt = ast_type(ast, "stmt");
    h->excepthandler = ast_type(ast, "excepthandler");
    h->match_case = ast_type(ast, "match_case");
    h->FunctionDef = ast_type(ast, "FunctionDef");
    h->AsyncFunctionDef = ast_type(ast, "AsyncFunctionDef");
    h->ClassDef = ast_type(ast, "ClassDef");
    h->Import = ast_type(ast, "Import");
    h->ImportFrom = ast_type(ast, "ImportFrom");
    h->Assign = ast_type(ast, "Assign");
    h->Pass = ast_type(ast, "Pass");
    h->Expr = ast_type(ast, "Expr");
    h->Call = ast_type(ast, "Call");
    h->Name = ast_type(ast, "Name");
    h->Attribute = ast_type(ast, "Attribute");
    h->Starred = ast_type(ast, "Starred");
    h->Constant = ast_type(ast, "Constant");
    // Nodes with no expression below them that could be a call. Leaving out a type here makes the
    // walk slower; adding one that can hold expressions would lose calls.
    for (const char* n : {"Name", "Constant", "alias", "Pass", "Break", "Continue", "Global", "Nonlocal",
                          "Import", "ImportFrom"})
        h->leaf_types.push_back(ast_type(ast, n));
    for (const char* n : {"expr_context", "boolop", "operator", "unaryop", "cmpop"})
        h->leaf_bases.push_back(ast_type(ast, n));
    h->unparse = getattr_new(ast, intern("unparse"));
    h->flags = getattr_new(ast, intern("PyCF_ONLY_AST"));
    PyObject* pass_node = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(h->Pass));
    if (!pass_node) throw nb::python_error();
    h->pass_body = PyList_New(1);
    if (!h->pass_body) throw nb::python_error();
    // The list takes over the reference to the node, so it is not released separately.
    PyList_SET_ITEM(h->pass_body, 0, pass_node);
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) throw nb::python_error();
    h->compile = getattr_new(builtins, intern("compile"));
    Py_DECREF(builtins);
    h->one = PyLong_FromLong(1);
    // Set last, so a failure above leaves the pointer null and the next call starts afresh instead
    // of finding a half-filled struct.
    g_host = h;
}

nb::object get_chunker(nb::handle data, nb::handle language) {
    nb::str lang = arg_str(language, "language");
    const Host& h = H();
    nb::object models = data_slot(data, kModels);
    nb::object python = attr(attr(models, h.m_FileLanguage), h.m_PYTHON);
    // Python's own `==` is used, so the type of `PYTHON` decides what counts as equal to the
    // string. The comparison and the truth test can both raise.
    PyObject* eq = PyObject_RichCompare(lang.ptr(), python.ptr(), Py_EQ);
    if (!eq) throw nb::python_error();
    int truth = PyObject_IsTrue(eq);
    Py_DECREF(eq);
    if (truth < 0) throw nb::python_error();
    // Whatever is not equal to `PYTHON`, unknown languages included, gets the text chunker. Each
    // call makes a new instance.
    nb::object cls = data_slot(data, truth ? kPythonChunker : kTextChunker);
    PyObject* r = PyObject_CallNoArgs(cls.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object base_chunk_file(nb::handle, nb::handle, nb::handle content, nb::handle file_path) {
    // Arguments of the wrong type are reported before the missing implementation is.
    arg_str(content, "content");
    arg_str(file_path, "file_path");
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

nb::object create_chunk(nb::handle data, nb::handle, nb::handle content, nb::handle chunk_type, nb::handle name,
                        nb::handle start_line, nb::handle end_line, nb::handle language, nb::kwargs extra) {
    nb::str c = arg_str(content, "content");
    nb::str t = arg_str(chunk_type, "chunk_type");
    nb::str n = arg_str(name, "name");
    nb::int_ s = arg_int_trunc(start_line, "start_line");
    nb::int_ e = arg_int_trunc(end_line, "end_line");
    nb::str l = arg_str(language, "language");
    // Keys and values stay owned by `extra`, which lives until the record has been made.
    std::vector<Extra> extras;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(extra.ptr(), &pos, &key, &value)) extras.push_back({key, value});
    return build_chunk(data, to_u32(c), t, n, s, e, l, extras.data(), extras.size());
}

nb::object text_chunk_file(nb::handle data, nb::handle self, nb::handle content, nb::handle file_path) {
    nb::str c = arg_str(content, "content");
    nb::str p = arg_str(file_path, "file_path");
    return text_chunks(data, self, c, p);
}

nb::object python_chunk_file(nb::handle data, nb::handle self, nb::handle content, nb::handle file_path) {
    nb::str c = arg_str(content, "content");
    nb::str p = arg_str(file_path, "file_path");
    const Host& h = H();
    try {
        // ast.parse(content): compile(content, "<unknown>", "exec", PyCF_ONLY_AST)
        PyObject* argv[] = {c.ptr(), h.t_filename, h.t_exec, h.flags, Py_True};
        PyObject* tree = PyObject_Vectorcall(h.compile, argv, 5, nullptr);
        if (!tree) throw nb::python_error();
        nb::object tree_obj = nb::steal(tree);
        // Declared after the tree, so it is destroyed first and its borrowed node addresses stay
        // valid throughout.
        PyChunker chunker(data, self, c);
        nb::list chunks = chunker.run(tree_obj);
        // A file with nothing but comments parses but yields no statements, and is then returned
        // as one whole-file chunk.
        if (PyList_GET_SIZE(chunks.ptr()) > 0) return chunks;
        return new_text_chunker_chunks(data, c, p);
    } catch (nb::python_error& e) {
        // IndentationError and TabError are kinds of SyntaxError and lead to the fallback too.
        // RecursionError, MemoryError and the like go to the caller.
        if (!e.matches(PyExc_SyntaxError)) throw;
    }
    return new_text_chunker_chunks(data, c, p);
}

}  // namespace brivane::scarvel
