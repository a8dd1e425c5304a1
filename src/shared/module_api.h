// Tables of functions one extension module offers the others: published in
// the interpreter's state dictionary under a key when the module loads, found
// there by the modules that use them.  Every module compiles the table's
// header, so a table is plain C++ across the shared objects; its version
// tells a table of another layout (then it is not used).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>

namespace brivane::shared {

// The table published under `key`, or null when its module is not loaded or
// the table has another version.  GIL held.
template <class Api>
const Api* find_module_api(const char* key, uint32_t version) {
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!d) return nullptr;
    PyObject* cap = PyDict_GetItemString(d, key);  // borrowed
    if (!cap || !PyCapsule_CheckExact(cap)) return nullptr;
    auto* api = static_cast<const Api*>(PyCapsule_GetPointer(cap, key));
    if (!api) {
        PyErr_Clear();
        return nullptr;
    }
    return api->version == version ? api : nullptr;
}

// Publish `api` (static storage) under `key`; the first module to publish
// keeps its table.  GIL held.
template <class Api>
void publish_module_api(const char* key, const Api* api) {
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!d || PyDict_GetItemString(d, key)) return;
    PyObject* cap = PyCapsule_New(const_cast<Api*>(api), key, nullptr);
    if (!cap) throw nanobind::python_error();
    int r = PyDict_SetItemString(d, key, cap);
    Py_DECREF(cap);
    if (r != 0) throw nanobind::python_error();
}

}  // namespace brivane::shared
