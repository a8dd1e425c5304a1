// The switch of the fast paths and their counts.
#include "bridge/fast_path.h"

#include <Python.h>

#include <cstdlib>
#include <cstring>

namespace brivane::bridge {

namespace {

constexpr const char* kRegistry = "brivane_mcp.fast_paths";  // name -> [capsule of a count]
constexpr const char* kCountCapsule = "brivane_mcp.fast_path_count";

// The fast paths of this shared object, linked as their statics are made.
FastPath*& first() {
    // A function-local static, because FastPath objects are statics of several source files whose
    // construction order is unspecified; the head is valid for whichever comes first.
    static FastPath* head = nullptr;
    return head;
}

}  // namespace

bool read_plain_switch() {
    const char* v = std::getenv("BRIVANE_PLAIN");
    // Only the exact text "1" counts; unset, empty, "0" or "true" leave the fast paths on.
    return v && std::strcmp(v, "1") == 0;
}

FastPath::FastPath(const char* name) : name_(name), next_(first()) { first() = this; }

void publish_count(const char* registry, PyObject* key, const char* capsule, void* count) {
    PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp || !key) return PyErr_Clear();
    PyObject* reg = nullptr;
    if (PyDict_GetItemStringRef(interp, registry, &reg) < 0) return PyErr_Clear();
    if (!reg) {
        reg = PyDict_New();
        if (!reg || PyDict_SetItemString(interp, registry, reg) < 0) {
            Py_XDECREF(reg);
            return PyErr_Clear();
        }
    }
    // The capsule has no destructor and only points at the count, which must therefore outlive it.
    PyObject* cap = PyCapsule_New(count, capsule, nullptr);
    PyObject* fresh = PyList_New(0);
    PyObject* list = nullptr;
    // An existing list under the key is kept and fresh is discarded, so two modules with the same
    // fast-path name end up as two capsules in one list, not one replacing the other.
    if (cap && fresh && PyDict_SetDefaultRef(reg, key, fresh, &list) >= 0 && list) PyList_Append(list, cap);
    Py_XDECREF(list);
    Py_XDECREF(fresh);
    Py_XDECREF(cap);
    Py_DECREF(reg);
    if (PyErr_Occurred()) PyErr_Clear();
}

void publish_fast_paths() {
    static bool done = false;
    if (done) return;
    done = true;
    for (FastPath* p = first(); p; p = p->next_) {
        PyObject* key = PyUnicode_FromString(p->name_);
        publish_count(kRegistry, key, kCountCapsule, &p->count_);
        Py_XDECREF(key);
    }
}

}  // namespace brivane::bridge
