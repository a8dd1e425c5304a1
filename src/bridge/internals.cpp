// The uses of nanobind's internals that are code rather than a line
// (bridge/internals.h).
#include "bridge/internals.h"

namespace brivane::bridge::internals {

// ---------------------------------------------------------------- bound methods
//
// nanobind binds a method read through an instance into its own bound-method
// object, which it never hands to the collector: a bound method kept in its
// instance's dict (or in anything the instance holds) makes a cycle nothing
// collects.  The method type's binding is wrapped so that every bound method
// is tracked, and the bound-method type is made safe for the collector: its
// clear keeps the object usable (the cycle is broken at the instance, whose
// clear drops its dict and fields; nanobind's would leave it holding null
// pointers its deallocation and its call do not expect).
namespace {

descrgetfunc g_nb_descr_get = nullptr;

PyObject* tracked_descr_get(PyObject* self, PyObject* inst, PyObject* type) {
    PyObject* r = g_nb_descr_get(self, inst, type);
    if (r && r != self && PyObject_IS_GC(r) && !PyObject_GC_IsTracked(r)) PyObject_GC_Track(r);
    return r;
}

int keep_on_clear(PyObject*) { return 0; }

}  // namespace

void install_collectable_methods(nb::handle some_method) {
    PyTypeObject* method_type = Py_TYPE(some_method.ptr());
    if (!method_type->tp_descr_get) return;
    PyObject* probe = method_type->tp_descr_get(some_method.ptr(), Py_None, nullptr);
    if (!probe) throw nb::python_error();
    const bool done = probe == some_method.ptr() || !PyObject_IS_GC(probe) || PyObject_GC_IsTracked(probe);
    PyTypeObject* bound_type = Py_TYPE(probe);
    Py_DECREF(probe);
    if (done) return;  // an earlier load (or nanobind itself) already tracks them
    g_nb_descr_get = method_type->tp_descr_get;
    bound_type->tp_clear = keep_on_clear;
    method_type->tp_descr_get = tracked_descr_get;
    PyType_Modified(bound_type);
    PyType_Modified(method_type);
}

}  // namespace brivane::bridge::internals
