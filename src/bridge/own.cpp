// The rule for an object's own operations, and collectable bound methods.
#include "bridge/own.h"

#include <Python.h>

namespace brivane::bridge {

namespace {

constexpr const char* kRegistry = "brivane_mcp.own_ops";    // "Class.name" -> [capsule of a fast-path count]
constexpr const char* kCountCapsule = "brivane_mcp.own_count";

// Lists the count of an operation in the interpreter's registry, for the test-only module.
void publish(PyObject* cls, PyObject* name, unsigned long long* count) {
    PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp) return;
    PyObject* reg = nullptr;
    if (PyDict_GetItemStringRef(interp, kRegistry, &reg) < 0) return PyErr_Clear();
    if (!reg) {
        reg = PyDict_New();
        if (!reg || PyDict_SetItemString(interp, kRegistry, reg) < 0) {
            Py_XDECREF(reg);
            return PyErr_Clear();
        }
    }
    PyObject* key = PyUnicode_FromFormat("%s.%U", reinterpret_cast<PyTypeObject*>(cls)->tp_name, name);
    PyObject* cap = PyCapsule_New(count, kCountCapsule, nullptr);
    PyObject* fresh = PyList_New(0);
    PyObject* list = nullptr;
    if (key && cap && fresh && PyDict_SetDefaultRef(reg, key, fresh, &list) >= 0 && list) PyList_Append(list, cap);
    Py_XDECREF(list);
    Py_XDECREF(fresh);
    Py_XDECREF(key);
    Py_XDECREF(cap);
    Py_DECREF(reg);
    if (PyErr_Occurred()) PyErr_Clear();
}

}  // namespace

void OwnOp::record(nb::handle cls) {
    if (own_) return;
    name_ = PyUnicode_InternFromString(text_);
    if (!name_) throw nb::python_error();
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name_);
    if (!found) {
        PyErr_Format(PyExc_AttributeError, "type object '%s' has no attribute '%s'",
                     reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name, text_);
        throw nb::python_error();
    }
    own_ = Py_NewRef(found);
    cls_ = Py_NewRef(cls.ptr());
    publish(cls_, name_, &fast_);
}

void OwnOp::decide(PyTypeObject* tp) {
    ok_ = false;
    type_ = tp;
    tag_ = 0;
    if (!own_) return;
    // The tag first: a change made after it was read gives the class a new one.
    tag_ = PyUnstable_Type_AssignVersionTag(tp) ? tp->tp_version_tag : 0;
    int sub = PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(cls_));
    ok_ = sub && _PyType_Lookup(tp, name_) == own_;
}

bool OwnOp::instance_clear(PyObject* obj) const {
    if (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        // The dict pointer of an object whose attributes are kept inline is
        // made on demand: reading it would make a dict for every object asked
        // about.  The attribute lookup tells instead, making nothing.
        if (Py_TYPE(own_)->tp_descr_set) return true;  // no instance attribute hides a data descriptor
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttr(obj, name_, &found) < 0) throw nb::python_error();
        nb::object held = nb::steal(found);
        if (!found) return false;
        if (found == own_) return true;
        if (PyMethod_Check(found)) return PyMethod_GET_FUNCTION(found) == own_ && PyMethod_GET_SELF(found) == obj;
        // Another kind of bound method (a nanobind function's): its own names.
        static PyObject* func_name = PyUnicode_InternFromString("__func__");
        static PyObject* self_name = PyUnicode_InternFromString("__self__");
        PyObject *func = nullptr, *self = nullptr;
        if (PyObject_GetOptionalAttr(found, func_name, &func) < 0) throw nb::python_error();
        nb::object func_held = nb::steal(func);
        if (func != own_) return false;
        if (PyObject_GetOptionalAttr(found, self_name, &self) < 0) throw nb::python_error();
        Py_XDECREF(self);
        return self == obj;
    }
    PyObject** slot = _PyObject_GetDictPtr(obj);
    if (!slot || !*slot || PyDict_GET_SIZE(*slot) == 0) return true;
    int has = PyDict_Contains(*slot, name_);
    if (has < 0) throw nb::python_error();
    return has == 0;
}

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

}  // namespace brivane::bridge
