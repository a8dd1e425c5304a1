/*
 * Looks up and stores module globals by name, raising the host's error as a C++ exception, and
 * builds a scoped lock and a module's instance slot on top.
 */
#include "bridge/slot.h"

#include "bridge/py.h"

namespace brivane::bridge {

nb::object global(nb::handle g, const char* name) {
    PyObject* v = nullptr;
    int r = PyDict_GetItemStringRef(g.ptr(), name, &v);
    if (r < 0) throw nb::python_error();
    if (r == 0) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    // PyDict_GetItemStringRef returned a new reference, so it is taken over without another count.
    return nb::steal(v);
}

void set_global(nb::handle g, const char* name, nb::handle v) {
    check_status(PyDict_SetItemString(g.ptr(), name, v.ptr()));
}

// If this constructor throws, the destructor does not run, so release() is not called for a failed
// acquire().
HostLock::HostLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    static PyObject* acquire = intern("acquire");
    owned(PyObject_CallMethodNoArgs(lock_.ptr(), acquire));
}

HostLock::~HostLock() {
    static PyObject* release = intern("release");
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), release);
    if (r) {
        Py_DECREF(r);
        return;
    }
    // Not ours to raise from a destructor; releasing a held lock does not
    // fail in practice.
    PyErr_WriteUnraisable(lock_.ptr());
}

ModuleSlot::ModuleSlot(nb::module_& m, const char* slot, const char* lock)
    : g_(nb::borrow(PyModule_GetDict(m.ptr()))), slot_(slot), lock_(lock) {
    // Both names must exist before get_or_create() runs, since global() raises NameError for a
    // missing one.
    set_global(g_, slot_, nb::none());
    set_global(g_, lock_, nb::module_::import_("threading").attr("Lock")());
}

}  // namespace brivane::bridge
