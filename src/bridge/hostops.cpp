/*
 * String and mapping helpers built on the C API. The strip and cut functions read the length of
 * their argument unchecked, so it must be a real str, and they return that same object when there
 * is nothing to remove. Lookups take a direct route for an exact dict and call the object's own
 * get otherwise.
 */
#include "bridge/hostops.h"

#include "bridge/py.h"

namespace brivane::bridge {

nb::str strip_char(nb::handle s, char ch) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    Py_ssize_t b = 0, e = n;
    // Through unsigned char, since a plain char may be signed: byte 0xE9 must compare as U+00E9,
    // not as a huge value.
    const Py_UCS4 c = static_cast<unsigned char>(ch);
    while (b < e && PyUnicode_READ(kind, data, b) == c) ++b;
    while (e > b && PyUnicode_READ(kind, data, e - 1) == c) --e;
    // For "//a/b/" and '/', b is 2 and e is 5, giving "a/b"; a text of only '/' gives the empty
    // string.
    if (b == 0 && e == n) return nb::borrow<nb::str>(s);
    return nb::steal<nb::str>(owned(PyUnicode_Substring(o, b, e)).release());
}

nb::list split_char(nb::handle s, char ch) {
    char sep_text[2] = {ch, 0};
    nb::str sep(sep_text);
    // -1 sets no limit, and empty pieces are kept: "a//b" gives "a", "" and "b".
    return nb::steal<nb::list>(owned(PyUnicode_Split(s.ptr(), sep.ptr(), -1)).release());
}

nb::str after_last(nb::handle s, char ch) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    // Direction -1 searches from the end: "a/b/c" gives i = 3 and the result "c". Not found is -1,
    // a failure -2.
    Py_ssize_t i = PyUnicode_FindChar(o, static_cast<unsigned char>(ch), 0, n, -1);
    if (i == -2) throw nb::python_error();
    if (i < 0) return nb::borrow<nb::str>(s);
    return nb::steal<nb::str>(owned(PyUnicode_Substring(o, i + 1, n)).release());
}

nb::str before_first(nb::handle s, char ch) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    Py_ssize_t i = PyUnicode_FindChar(o, static_cast<unsigned char>(ch), 0, n, 1);
    if (i == -2) throw nb::python_error();
    if (i < 0) return nb::borrow<nb::str>(s);
    return nb::steal<nb::str>(owned(PyUnicode_Substring(o, 0, i)).release());
}

nb::object map_get(nb::handle obj, const char* key, nb::handle dflt) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = nullptr;
        if (PyDict_GetItemStringRef(obj.ptr(), key, &v) < 0) throw nb::python_error();
        return v ? nb::steal(v) : nb::borrow(dflt);
    }
    return obj.attr("get")(key, dflt);
}

nb::object map_get(nb::handle obj, nb::handle key, nb::handle dflt) {
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = nullptr;
        if (PyDict_GetItemRef(obj.ptr(), key.ptr(), &v) < 0) throw nb::python_error();
        return v ? nb::steal(v) : nb::borrow(dflt);
    }
    return obj.attr("get")(key, dflt);
}

nb::handle interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;  // kept for the life of the process
}

nb::str text_form(nb::handle obj) {
    // A str subclass does not take this shortcut, so its own __str__ is honoured.
    if (PyUnicode_CheckExact(obj.ptr())) return nb::borrow<nb::str>(obj);
    return nb::steal<nb::str>(owned(PyObject_Str(obj.ptr())).release());
}

Py_ssize_t text_length(nb::handle obj) {
    if (PyUnicode_CheckExact(obj.ptr())) return PyUnicode_GET_LENGTH(obj.ptr());
    nb::str t = text_form(obj);
    return PyUnicode_GET_LENGTH(t.ptr());
}

}  // namespace brivane::bridge
