/*
 * Wraps the Python C API for the bridge's other code: text and path conversion, lookups, string
 * cutting, calls, imports and a cheap test for unchanged dicts. Statuses checked here turn a
 * pending Python error into nb::python_error, so callers see one kind of failure. Several helpers
 * take a direct route for an exact str, dict or list and use the object protocol for the rest, so
 * that a subclass's overrides still run. The import helpers share import_module, and the dict
 * stamps share one process-wide change counter. The caller must hold the GIL.
 */
#include "bridge/py.h"

#include "bridge/pyfmt.h"
#include "bridge/fast_path.h"
#include "core/uuid.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace brivane::bridge {

std::string utf8_of(nb::handle str) {
    // The buffer belongs to the str, so the bytes are copied out, by length because the text may
    // hold NULs. A lone surrogate has no UTF-8 form and raises.
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<size_t>(n));
}

std::string text_of(nb::handle obj) {
    nb::object s = owned(PyObject_Str(obj.ptr()));
    nb::object b = owned(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::str str_of(std::string_view utf8) { return nb::str(utf8.data(), utf8.size()); }

std::optional<std::string> fs_encode(nb::handle str) {
    PyObject* b = PyUnicode_EncodeFSDefault(str.ptr());
    if (!b) {
        // Only a name that the filesystem encoding cannot express becomes nullopt; other errors,
        // such as running out of memory, still propagate.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object bytes = nb::steal(b);
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    // A C path ends at its first NUL, so such a name would reach the system cut short.
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

std::string fs_encode_or_raise(nb::handle str) {
    nb::object b = owned(PyUnicode_EncodeFSDefault(str.ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

nb::str fs_decode(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string fs_encode_path(nb::handle path_like) {
    nb::object b = owned(PyOS_FSPath(path_like.ptr()));
    // PyOS_FSPath gives either str or bytes. Bytes are already in filesystem form, so only a str
    // is encoded, and b is bytes from here on.
    if (PyUnicode_Check(b.ptr())) b = owned(PyUnicode_EncodeFSDefault(b.ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string join_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    // The slash is added only where dir lacks one: "/a" and "/a/" both give "/a/b" for "b".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object add(nb::handle a, nb::handle b) { return owned(PyNumber_Add(a.ptr(), b.ptr())); }

bool compare(nb::handle a, nb::handle b, int op) {
    // RichCompareBool takes identity as equality, so with Py_EQ a NaN object equals itself here,
    // unlike with Python's == operator.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool equals(nb::handle a, nb::handle b) {
    // Two exact strs cannot have an overridden __eq__, so their text is compared directly; a str
    // subclass takes the general route.
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return PyUnicode_Equal(a.ptr(), b.ptr()) == 1;
    return compare(a, b, Py_EQ);
}

bool contains(nb::handle hay, nb::handle needle) {
    int r = PySequence_Contains(hay.ptr(), needle.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object get_or(nb::handle obj, const char* key, nb::handle dflt) {
    // Only an exact dict is read directly, since a subclass may override get. The lookup leaves v
    // null for a missing key and otherwise hands over a new reference, which steal takes.
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = nullptr;
        if (PyDict_GetItemStringRef(obj.ptr(), key, &v) < 0) throw nb::python_error();
        return v ? nb::steal(v) : nb::borrow(dflt);
    }
    return obj.attr("get")(key, dflt);
}

nb::object get_or(nb::handle obj, nb::handle key, nb::handle dflt) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = nullptr;
        if (PyDict_GetItemRef(obj.ptr(), key.ptr(), &v) < 0) throw nb::python_error();
        return v ? nb::steal(v) : nb::borrow(dflt);
    }
    return obj.attr("get")(key, dflt);
}

PyObject* dict_item(nb::handle d, const char* key) {
    PyObject* v = nullptr;
    if (PyDict_GetItemStringRef(d.ptr(), key, &v) < 0) throw nb::python_error();
    // The returned pointer is therefore borrowed: it is good only while the dict holds the value,
    // and null when the key is missing. Callers that keep it must take their own reference.
    Py_XDECREF(v);  // the dict keeps it
    return v;
}

nb::object instance_attr(nb::handle obj, const char* name) {
    // Reads the instance's own __dict__, so class attributes, descriptors and __getattr__ play no
    // part. The value gets its own reference before attrs is released; a missing name gives an
    // invalid object.
    nb::object attrs = owned(PyObject_GenericGetDict(obj.ptr(), nullptr));
    return nb::borrow(dict_item(attrs, name));
}

// Scans the dict in order instead of hashing, so no Python code runs and no error can arise. The
// cost grows with the dict's size. The key must be a str; the result, dflt included, is handed
// back without a new reference.
PyObject* dict_item_by_text(PyObject* dict, PyObject* key, PyObject* dflt) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    const int kind = PyUnicode_KIND(key);
    const void* text = PyUnicode_DATA(key);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (k == key) return v;
        // A str is stored in the narrowest kind that fits its widest character, so equal texts
        // have equal kinds and a byte comparison is enough: three characters of kind 2 compare 6
        // bytes.
        if (PyUnicode_CheckExact(k) && PyUnicode_GET_LENGTH(k) == n && PyUnicode_KIND(k) == kind &&
            std::memcmp(PyUnicode_DATA(k), text, static_cast<size_t>(n) * static_cast<size_t>(kind)) == 0)
            return v;
    }
    return dflt;
}

Py_ssize_t position_in(nb::handle table, nb::handle key) {
    PyObject* p = PyDict_GetItemWithError(table.ptr(), key.ptr());  // borrowed
    if (!p) {
        // A null result means either a missing key or a failed lookup, for instance in the key's
        // __hash__; only the pending error tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
        return -1;
    }
    Py_ssize_t at = PyLong_AsSsize_t(p);
    // -1 is also a valid conversion result, so it counts as a failure only with an error pending.
    if (at == -1 && PyErr_Occurred()) throw nb::python_error();
    return at;
}

nb::object call_kw(nb::handle fn, nb::handle kw) {
    // PyObject_Call requires a tuple even when there are no positional arguments.
    nb::tuple no_args;
    return owned(PyObject_Call(fn.ptr(), no_args.ptr(), kw.ptr()));
}

// The reference is released to the caller; the function-local statics below keep theirs for the
// life of the process.
PyObject* intern(const char* s) { return owned(PyUnicode_InternFromString(s)).release().ptr(); }

nb::str strip_char(nb::handle s, char ch) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    Py_ssize_t b = 0, e = n;
    // Going through unsigned char keeps a char above 0x7f from turning negative, so it matches the
    // code point of the same value.
    const Py_UCS4 c = static_cast<unsigned char>(ch);
    while (b < e && PyUnicode_READ(kind, data, b) == c) ++b;
    while (e > b && PyUnicode_READ(kind, data, e - 1) == c) --e;
    // With nothing to strip, the same str is returned without a copy. Otherwise "--a-" stripped of
    // '-' has b = 2 and e = 3, giving "a"; a text made only of ch gives an empty str.
    if (b == 0 && e == n) return nb::borrow<nb::str>(s);
    return nb::steal<nb::str>(owned(PyUnicode_Substring(o, b, e)).release());
}

nb::list split_char(nb::handle s, char ch) {
    char sep_text[2] = {ch, 0};
    nb::str sep(sep_text);
    // No split limit, and empty pieces are kept: "a//b" split at '/' gives "a", "" and "b".
    return nb::steal<nb::list>(owned(PyUnicode_Split(s.ptr(), sep.ptr(), -1)).release());
}

nb::str after_last(nb::handle s, char ch) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // Searches from the end; -1 means not found and -2 an error. "a.b.c" has its last dot at 3, so
    // the result is "c"; without the character the whole text comes back.
    Py_ssize_t i = PyUnicode_FindChar(o, static_cast<unsigned char>(ch), 0, n, -1);
    if (i == -2) throw nb::python_error();
    if (i < 0) return nb::borrow<nb::str>(s);
    return nb::steal<nb::str>(owned(PyUnicode_Substring(o, i + 1, n)).release());
}

nb::str before_first(nb::handle s, char ch) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // The same search from the front: "a.b.c" finds 1 and gives "a", and a text without the
    // character is returned whole.
    Py_ssize_t i = PyUnicode_FindChar(o, static_cast<unsigned char>(ch), 0, n, 1);
    if (i == -2) throw nb::python_error();
    if (i < 0) return nb::borrow<nb::str>(s);
    return nb::steal<nb::str>(owned(PyUnicode_Substring(o, 0, i)).release());
}

nb::str text_form(nb::handle obj) {
    // A str subclass is not returned as it is, because its __str__ may give a different text.
    if (PyUnicode_CheckExact(obj.ptr())) return nb::borrow<nb::str>(obj);
    return nb::steal<nb::str>(owned(PyObject_Str(obj.ptr())).release());
}

Py_ssize_t text_length(nb::handle obj) {
    // The length counts code points, not UTF-8 bytes.
    if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_GET_LENGTH(obj.ptr());
    nb::str t = text_form(obj);
    return PyUnicode_GET_LENGTH(t.ptr());
}

bool has_control(nb::handle str) {
    PyObject* o = str.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Covers the control ranges on both sides of ASCII's printable characters, so tab and
        // newline count as well as 0x7f to 0x9f.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

namespace {
// An invalid package handle means an absolute import. importlib.import_module returns the last
// module of a dotted name, where a bare __import__ would return the first.
nb::object import_module(const std::string& name, nb::handle package) {
    nb::object importer = nb::module_::import_("importlib").attr("import_module");
    return package.is_valid() ? importer(name.c_str(), package) : importer(name.c_str());
}
}  // namespace

nb::object import_sibling(nb::handle mod, const char* name) {
    // For a module "a.b.c" the package is "a.b" and the import is ".name" within it. A top-level
    // module has an empty package, which cannot anchor a relative import, so the name is imported
    // absolutely.
    nb::object pkg = mod.attr("__name__").attr("rpartition")(".")[0];
    if (nb::len(pkg) == 0) return import_module(name, nb::handle());
    return import_module(std::string(".") + name, pkg);
}

nb::object import_name(nb::handle module, const char* name) {
    PyObject* found = nullptr;
    // Only an AttributeError counts as "not there"; any other error from the lookup propagates.
    if (PyObject_GetOptionalAttrString(module.ptr(), name, &found) < 0) throw nb::python_error();
    if (found) return nb::steal(found);
    // Not an attribute: the host's own `from MODULE import NAME` decides, on
    // this very module object (handed to the statement as what `__import__`
    // returns): a submodule already in sys.modules, or the interpreter's exact
    // ImportError ("cannot import name ... from ... (location)", a partially
    // initialised module, `name`, `path` and `name_from`).
    nb::object source = owned(PyUnicode_FromFormat("from _ import %s as found\n", name));
    // The "_" in the statement is a placeholder: the __import__ installed below ignores its
    // arguments and returns the given module.
    nb::object code = owned(Py_CompileString(PyUnicode_AsUTF8(source.ptr()), "<import>", Py_file_input));
    nb::object given = nb::borrow(module);
    nb::object hand_over = nb::cpp_function([given](nb::args, nb::kwargs) { return given; });
    // The import statement looks up __import__ in the builtins of its globals, so this private
    // dict redirects this one statement and leaves the real import system alone.
    nb::dict builtins, globals;
    builtins["__import__"] = hand_over;
    globals["__builtins__"] = builtins;
    PyObject* ran = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
    if (!ran) {
        // The error as the statement raises it, without this helper's frame.
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetTraceback(exc, Py_None);
        PyErr_SetRaisedException(exc);
        throw nb::python_error();
    }
    Py_DECREF(ran);
    // The statement binds its result as "found", whatever the requested name was.
    return globals["found"];
}

nb::object import_from_half(nb::handle mod, const char* half, const char* name) {
    // From module "p.a.m", half "b" and name "n" give "..b.n" relative to "p.a", which is "p.b.n".
    // From "a.m" there is no parent for ".." to reach, so "b.n" is imported absolutely.
    nb::object pkg = mod.attr("__name__").attr("rpartition")(".")[0];
    nb::object parent = pkg.attr("rpartition")(".")[0];
    std::string dotted = std::string(half) + "." + name;
    if (nb::len(parent) == 0) return import_module(dotted, nb::handle());
    return import_module(".." + dotted, pkg);
}

}  // namespace brivane::bridge

// ---------------------------------------------------------------- object helpers

namespace brivane::bridge {

nb::object attr(nb::handle obj, PyObject* name) { return owned(PyObject_GetAttr(obj.ptr(), name)); }

// A missing attribute and one whose value is None look the same to the caller.
nb::object attr_or_none(nb::handle obj, PyObject* name) {
    PyObject* r = nullptr;
    check_status(PyObject_GetOptionalAttr(obj.ptr(), name, &r));
    return r ? nb::steal(r) : nb::none();
}

nb::object call_method(nb::handle obj, PyObject* name, std::initializer_list<nb::handle> args) {
    PyObject* v[8];
    // The object takes one of the eight slots, leaving seven for arguments; the check must come
    // before the array is filled.
    if (args.size() + 1 > std::size(v)) throw std::length_error("too many arguments");
    size_t n = 0;
    v[n++] = obj.ptr();
    for (nb::handle a : args) v[n++] = a.ptr();
    // The count includes obj as the first argument. The flag lets the callee overwrite v[0] for
    // the length of the call, which is harmless in a local array.
    return owned(PyObject_VectorcallMethod(name, v, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object call_with(nb::handle fn, std::initializer_list<nb::handle> args,
                     std::initializer_list<std::pair<PyObject*, nb::handle>> kw) {
    // Slot 0 is free for the callee's use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* v[17];
    // One slot stays free, so positional and keyword arguments together may number at most 16.
    if (args.size() + kw.size() + 1 > std::size(v)) throw std::length_error("too many arguments");
    size_t i = 1;
    for (nb::handle a : args) v[i++] = a.ptr();
    nb::object names;
    // Keyword values follow the positional ones in the order of the names tuple, and the call's
    // count covers only the positional ones. Two arguments and one keyword fill v[1] to v[3] with
    // a count of 2.
    if (kw.size()) {
        names = owned(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
        Py_ssize_t k = 0;
        for (const auto& [name, value] : kw) {
            // PyTuple_SET_ITEM takes over a reference, and name is only borrowed, so a new one is
            // made for it.
            PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(name));
            v[i++] = value.ptr();
        }
    }
    return owned(PyObject_Vectorcall(fn.ptr(), v + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kw.size() ? names.ptr() : nullptr));
}

void list_append(nb::handle list, nb::handle item) { check_status(PyList_Append(list.ptr(), item.ptr())); }

nb::object new_int(long long v) { return owned(PyLong_FromLongLong(v)); }

nb::object get_item(nb::handle obj, nb::handle key) { return owned(PyObject_GetItem(obj.ptr(), key.ptr())); }

nb::object get_item(nb::handle obj, const char* key) { return get_item(obj, str_of(key)); }

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
    // A dict subclass goes through the object protocol so that its own __setitem__ runs.
    if (PyDict_CheckExact(obj.ptr())) check_status(PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr()));
    else check_status(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

void set_item(nb::handle obj, const char* key, nb::handle value) { set_item(obj, str_of(key), value); }

void append_to(nb::handle obj, nb::handle item) {
    if (PyList_CheckExact(obj.ptr())) {
        list_append(obj, item);
        return;
    }
    // Anything but an exact list gets its own append method called, whose result is dropped.
    static PyObject* name = intern("append");
    owned(PyObject_CallMethodOneArg(obj.ptr(), name, item.ptr()));
}

nb::object lower(nb::handle s) {
    static PyObject* name = intern("lower");
    return owned(PyObject_CallMethodNoArgs(s.ptr(), name));
}

nb::object concat(nb::handle a, nb::handle b) {
    // Other operands, str subclasses included, go through the + operator, so their __add__ or
    // __radd__ decides.
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return owned(PyUnicode_Concat(a.ptr(), b.ptr()));
    return add(a, b);
}
nb::object concat(const char* a, nb::handle b) { return concat(nb::str(a), b); }
nb::object concat(nb::handle a, const char* b) { return concat(a, nb::str(b)); }

nb::object join(nb::handle sep, nb::handle items) { return owned(PyUnicode_Join(sep.ptr(), items.ptr())); }

nb::object slice(nb::handle obj, nb::handle start, nb::handle stop) {
    // An invalid handle leaves that end open, as in obj[:stop]; PySlice_New reads null as None.
    PyObject* b = start.is_valid() ? start.ptr() : nullptr;
    PyObject* e = stop.is_valid() ? stop.ptr() : nullptr;
    nb::object sl = owned(PySlice_New(b, e, nullptr));
    return owned(PyObject_GetItem(obj.ptr(), sl.ptr()));
}

nb::object cut(nb::handle obj, Py_ssize_t n) {
    // PyUnicode_Substring rejects negative indexes, so a negative n takes the slice route and
    // counts from the end: -1 on "hello" gives "hell". An n past the end gives the whole text.
    if (PyUnicode_CheckExact(obj.ptr()) && n >= 0)
        return owned(PyUnicode_Substring(obj.ptr(), 0, std::min(n, PyUnicode_GET_LENGTH(obj.ptr()))));
    nb::object end = owned(PyLong_FromSsize_t(n));
    return slice(obj, nb::handle(), end);
}

bool str_equals(nb::handle s, const char* ascii) {
    // The type check comes first because the comparison requires a str; any other object is simply
    // unequal.
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), ascii) == 0;
}

nb::str now_text() { return str_of(iso_timestamp_now()); }

nb::str uuid4_str() { return str_of(core::uuid4()); }

namespace {
// importlib.import_module(name, package); nullopt with the ImportError cleared.
std::optional<nb::object> try_import_module(const std::string& name, nb::handle package) {
    try {
        return import_module(name, package);
    } catch (nb::python_error& e) {
        // An ImportError raised while the module itself loads also ends as nullopt, not just a
        // module that was not found.
        if (!e.matches(PyExc_ImportError)) throw;
        return std::nullopt;
    }
}
}  // namespace

std::optional<nb::object> try_import_from_half(nb::handle module_name, const char* half, const char* name,
                                               bool top_level) {
    const std::string dotted = std::string(half) + "." + name;
    if (top_level) return try_import_module(dotted, nb::handle());
    nb::object pkg = module_name.attr("rpartition")(".")[0];
    nb::object parent = pkg.attr("rpartition")(".")[0];
    // Unlike import_from_half, a package without a parent is not retried as an absolute import;
    // the caller asks for that through top_level.
    if (nb::len(parent) == 0) return std::nullopt;
    return try_import_module(".." + dotted, pkg);
}

// ---------------------------------------------------------------- watched dicts

namespace {

// One counter serves all watched dicts, so a change to any of them outdates every stamp. That
// costs an extra look at times but never hides a change.
uint64_t g_dict_changes = 0;  // GIL-guarded

// The event kind does not matter. Deallocation is reported too, so a stamp cannot match a new dict
// that reuses the address of a freed one.
int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++g_dict_changes;
    return 0;
}

int dict_watcher() {
    // Registration runs once, and a failed id is kept as well, so it is not attempted again.
    static const int id = [] {
        const int i = PyDict_AddWatcher(on_dict_change);
        if (i < 0) PyErr_Clear();  // none left: every look is made again
        return i;
    }();
    return id;
}

}  // namespace

// A watched dict that did not change is not looked at again: a fast path.
static FastPath k_watch{"dict_watch"};

bool DictStamp::unchanged(PyObject* d) const {
    if (!k_watch.open()) return false;
    // True only for the dict last marked, with no change to a watched dict since. False means
    // "look again", not that this dict changed.
    return dict && dict == d && changes == g_dict_changes && dict_watcher() >= 0;
}

void DictStamp::mark(PyObject* d) {
    // Cleared first, so that each early return below leaves a stamp that matches nothing.
    dict = nullptr;
    const int watcher = dict_watcher();
    if (watcher < 0) return;
    if (PyDict_Watch(watcher, d) != 0) {
        PyErr_Clear();
        return;
    }
    dict = d;
    // Changes are noticed only from here on, so the caller's look at the dict and this mark must
    // describe the same state. Marked at 5, the stamp is stale once the counter reaches 6.
    changes = g_dict_changes;
}

}  // namespace brivane::bridge
