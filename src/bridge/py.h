// Small host helpers every module uses: owned references, text and path
// conversions, truthiness, comparison and lookup, the GIL.  A module needing
// one of these uses it from here rather than keeping its own copy.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brivane::bridge {

namespace nb = nanobind;

// A new reference returned by a C API call, owned; a null result raises the
// host's pending exception.
inline nb::object owned(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}
// A status returned by a C API call: a negative one raises the pending exception.
inline void check_status(int status) {
    if (status < 0) throw nb::python_error();
}

// UTF-8 of a str, raising the host's UnicodeEncodeError for lone surrogates.
std::string utf8_of(nb::handle str);
// str(obj) as UTF-8, never failing on odd characters (backslash escapes).
std::string text_of(nb::handle obj);
// A str made from UTF-8 (ASCII) bytes.
nb::str str_of(std::string_view utf8);

// Host path text <-> bytes for the file system (os.fsencode / os.fsdecode).
// fs_encode gives nullopt when the text cannot name a file (unencodable, or
// holding a NUL); fs_encode_or_raise raises the host's UnicodeEncodeError.
std::optional<std::string> fs_encode(nb::handle str);
std::string fs_encode_or_raise(nb::handle str);
nb::str fs_decode(std::string_view bytes);
// os.fsencode of a path-like object (str, bytes or os.PathLike): its bytes.
std::string fs_encode_path(nb::handle path_like);
// `dir` + "/" + `name` ("/" not doubled).
std::string join_path(const std::string& dir, std::string_view name);

// The object's truth (bool(obj)).
bool truthy(nb::handle obj);

// a + b, as the host adds them.
nb::object add(nb::handle a, nb::handle b);
// The host's rich comparison (`op`: Py_EQ, Py_LT, ...) as a bool.
bool compare(nb::handle a, nb::handle b, int op);
// a == b as the host answers it; two exact str are compared directly.
bool equals(nb::handle a, nb::handle b);
// `needle in hay`.
bool contains(nb::handle hay, nb::handle needle);
// obj.get(key, dflt): exact dicts directly, anything else through the host
// (a record that is not a map fails as a lookup there would).
nb::object get_or(nb::handle obj, const char* key, nb::handle dflt);
nb::object get_or(nb::handle obj, nb::handle key, nb::handle dflt);
// d.get(key) for an exact dict, borrowed from it; null when missing.
PyObject* dict_item(nb::handle d, const char* key);
// The value of `obj`'s own attribute dict under `name` (no descriptor of its
// class, no host code); a null object when it has none.
nb::object instance_attr(nb::handle obj, const char* name);

// Readers that call no host code, touch no reference count and leave the
// error state alone: a native thread may use them while the thread holding
// the GIL waits and keeps what they read unchanged.
//
// The value of the exact dict `dict` under the str `key` (keys compared by
// their text: a dict parsed from JSON has only exact str keys), borrowed, or
// `dflt`.  Walks the entries (PyDict_GetItemWithError needs a thread state),
// so it is for dicts of a few keys.
PyObject* dict_item_by_text(PyObject* dict, PyObject* key, PyObject* dflt);
// True for an exact str of ASCII characters only.
inline bool exact_ascii(PyObject* v) { return PyUnicode_CheckExact(v) && PyUnicode_IS_ASCII(v); }
// The characters of an ASCII str, in place.
inline std::string_view ascii_text(PyObject* s) {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
}
// The value of an int (subclasses included) when it fits in 64 bits.
inline bool int64_of(PyObject* v, long long& out) {
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v))) {
        out = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v));
        return true;
    }
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);  // an int: its digits read, no error but overflow
    return !overflow;
}
// A table of key -> position (an exact dict of ints): the position of `key`,
// or -1 when it has none.
Py_ssize_t position_in(nb::handle table, nb::handle key);
// True when the exact list `list` holds exactly the objects items[0..n), in
// order (the very objects, not equal ones).  A kept serialisation or copy of a
// list is still valid while this holds and the kept side holds references to
// the items (an item replaced and freed can then never be mistaken for one
// kept).
bool same_items(nb::handle list, PyObject* const* items, size_t n);
// fn(**kw).
nb::object call_kw(nb::handle fn, nb::handle kw);
// An interned str, kept for the life of the process.
PyObject* intern(const char* s);

// str(obj) (an exact str is itself).
nb::str text_form(nb::handle obj);
// len(str(obj)).
Py_ssize_t text_length(nb::handle obj);

// Host text operations on an exact str, each the host's own.
// s.strip(ch) (ch one ASCII character); the same object when nothing is removed.
nb::str strip_char(nb::handle s, char ch);
// s.split(ch): empty pieces stay in place ("" gives [""]).
nb::list split_char(nb::handle s, char ch);
// s.rpartition(ch)[2] (the whole text when ch is absent).
nb::str after_last(nb::handle s, char ch);
// s.partition(ch)[0] (the whole text when ch is absent).
nb::str before_first(nb::handle s, char ch);

// True when the str holds a control character (Unicode category Cc: U+0000..U+001F, U+007F..U+009F).
bool has_control(nb::handle str);

// ---------------------------------------------------------------- object helpers
// The small host operations modules reach for, each the host's own operation
// with a null result or negative status raised as the host's error.

// getattr(obj, name) for an interned name.
nb::object attr(nb::handle obj, PyObject* name);
// getattr(obj, name, None), for AttributeError only.
nb::object attr_or_none(nb::handle obj, PyObject* name);
// obj.name(*args), one vectorcall.
nb::object call_method(nb::handle obj, PyObject* name, std::initializer_list<nb::handle> args = {});
// fn(*args, **kw) in one vectorcall, the keywords (interned names) in the order given.
nb::object call_with(nb::handle fn, std::initializer_list<nb::handle> args,
                     std::initializer_list<std::pair<PyObject*, nb::handle>> kw = {});
// list.append(item) for a list.
void list_append(nb::handle list, nb::handle item);
// An int.
nb::object new_int(long long v);
// obj[key].
nb::object get_item(nb::handle obj, nb::handle key);
nb::object get_item(nb::handle obj, const char* key);
// obj[key] = value (an exact dict directly).
void set_item(nb::handle obj, nb::handle key, nb::handle value);
void set_item(nb::handle obj, const char* key, nb::handle value);
// obj.append(item): a list directly, anything else through its own method.
void append_to(nb::handle obj, nb::handle item);
// s.lower(), the host's method.
nb::object lower(nb::handle s);
// a + b: two str joined directly, any other pair as the host adds them.
nb::object concat(nb::handle a, nb::handle b);
nb::object concat(const char* a, nb::handle b);
nb::object concat(nb::handle a, const char* b);
// sep.join(items) for a str separator.
nb::object join(nb::handle sep, nb::handle items);
// obj[start:stop] with the host's slice rules (an invalid or None handle for an open end).
nb::object slice(nb::handle obj, nb::handle start, nb::handle stop);
// obj[:n]; a str is cut directly, anything else through its own item access
// (so what cannot be cut fails with the host's own error).
nb::object cut(nb::handle obj, Py_ssize_t n);
// A str made from NUL-terminated UTF-8.
inline nb::str str_of(const char* utf8) { return str_of(std::string_view(utf8)); }
// True when `s` is a str equal to the ASCII text `ascii`.
bool str_equals(nb::handle s, const char* ascii);
// datetime.now().isoformat() as a str.
nb::str now_text();
// A random version-4 UUID as a str.
nb::str uuid4_str();

// Sibling modules, found through the package the importing module was loaded
// under, so that a second import name (`kelmora.X` beside `brivane_mcp.kelmora.X`)
// keeps its own family of modules.
// `name` beside module `mod`: imported relative to mod's package, or top level
// when mod has no package.
nb::object import_sibling(nb::handle mod, const char* name);
// `name` of the other half `half` ("kelmora" or "kelmora_coding"): relative to
// the package above mod's package, or top level (`half.name`) when mod's
// package is itself top level.
nb::object import_from_half(nb::handle mod, const char* half, const char* name);
// `name` of the other half for the module named `module_name` (a str), from
// one of the two places it may live: with `top_level` false, as
// import_from_half finds it (nullopt when that package has nothing above it);
// with `top_level` true, the top-level `half.name`.  nullopt, nothing pending,
// when the import fails with ImportError; other errors propagate.
std::optional<nb::object> try_import_from_half(nb::handle module_name, const char* half, const char* name,
                                               bool top_level);
// The first answer of `use(module)` (an optional) over those two places in
// that order: a place that does not import, or where `use` gives nullopt,
// passes to the next; nullopt when neither answers.
template <class F>
std::optional<nb::object> first_from_half(nb::handle module_name, const char* half, const char* name, F&& use) {
    for (bool top_level : {false, true}) {
        std::optional<nb::object> m = try_import_from_half(module_name, half, name, top_level);
        if (!m) continue;
        if (std::optional<nb::object> r = use(*m)) return r;
    }
    return std::nullopt;
}
// `from MODULE import NAME`: the host's ImportError when the name is missing.
nb::object import_name(nb::handle module, const char* name);

// Run `f` with the GIL released; its exceptions cross back with the GIL held.
// Call with the GIL held.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    std::exception_ptr ep;
    {
        nb::gil_scoped_release unlocked;
        try {
            return f();
        } catch (...) {
            ep = std::current_exception();
        }
    }
    std::rethrow_exception(ep);
}

// Run `wait` with the GIL released when this thread holds it (for code that
// may run with or without the GIL, such as waiting for a lock).
template <class F>
void without_gil_if_held(F&& wait) {
    if (Py_IsInitialized() && PyGILState_Check()) {
        nb::gil_scoped_release unlocked;
        wait();
    } else {
        wait();
    }
}

// Lock `mu`, waiting for it (if it is taken) with the GIL released when this
// thread holds it: never wait on a C++ lock holding the GIL.
template <class Mutex>
void lock_releasing_gil(Mutex& mu) {
    if (!mu.try_lock()) without_gil_if_held([&] { mu.lock(); });
}

// Whether a dict has changed since a look at it, without looking again: the
// dict is watched (the interpreter's dict watchers) from `mark` on, and any
// change to any dict this module watches, or the end of one, counts.  GIL
// held.  Without a free watcher nothing is ever unchanged.
struct DictStamp {
    PyObject* dict = nullptr;  // not held: its end counts as a change
    uint64_t changes = 0;
    // `d` is the dict marked and no watched dict has changed since.
    bool unchanged(PyObject* d) const;
    // Marks the dict `d` as looked at now.
    void mark(PyObject* d);
    void forget() { dict = nullptr; }
};

}  // namespace brivane::bridge
