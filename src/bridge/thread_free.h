// Readers for native threads that run while the thread holding the GIL
// waits: they call no host code, touch no reference count and leave the error
// state alone (no thread state needed), so a pool worker may use them on
// values the GIL holder keeps unchanged.  Nothing else of the bridge may run
// there.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "bridge/internals.h"

namespace brivane::bridge {

namespace nb = nanobind;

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
    if (internals::compact_int(v, out)) return true;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);  // an int: its digits read, no error but overflow
    return !overflow;
}

}  // namespace brivane::bridge
