// What the JSON reader and writer share (json_read.cpp, json_write.cpp).
#pragma once

#include <Python.h>

#include <cstddef>

namespace brivane::bridge::json_detail {

// Containers nested deeper than this are left to the host's json module.
constexpr size_t kMaxDepth = 1000;

// A Python error is set; unwind to the caller.
struct PyErrorSet {};
// The fast path cannot give the host's answer; ask the host.
struct UseHost {};

[[noreturn]] inline void throw_py() { throw PyErrorSet{}; }

// json.<fn> of the host (a new reference).
inline PyObject* host_json(const char* fn) {
    PyObject* mod = PyImport_ImportModule("json");
    if (!mod) throw_py();
    PyObject* f = PyObject_GetAttrString(mod, fn);
    Py_DECREF(mod);
    if (!f) throw_py();
    return f;
}

}  // namespace brivane::bridge::json_detail
