// The rule for an object's own operations.
#include "bridge/own.h"

#include "bridge/fast_path.h"
#include "bridge/internals.h"

#include <Python.h>

namespace brivane::bridge {

namespace {

constexpr const char* kRegistry = "brivane_mcp.own_ops";    // "Class.name" -> [capsule of a fast-path count]
constexpr const char* kCountCapsule = "brivane_mcp.own_count";

// Lists the count of an operation in the interpreter's registry, for the test-only module.
void publish(PyObject* cls, PyObject* name, unsigned long long* count) {
    PyObject* key = PyUnicode_FromFormat("%s.%U", reinterpret_cast<PyTypeObject*>(cls)->tp_name, name);
    publish_count(kRegistry, key, kCountCapsule, count);
    Py_XDECREF(key);
}

}  // namespace

void OwnOp::record(nb::handle cls) {
    if (own_) return;
    name_ = PyUnicode_InternFromString(text_);
    if (!name_) throw nb::python_error();
    PyObject* found = internals::type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name_);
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
    tag_ = internals::assign_version_tag(tp) ? internals::version_tag(tp) : 0;
    int sub = PyType_IsSubtype(tp, reinterpret_cast<PyTypeObject*>(cls_));
    ok_ = sub && internals::type_lookup(tp, name_) == own_;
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
    PyObject** slot = internals::instance_dict_slot(obj);
    if (!slot || !*slot || PyDict_GET_SIZE(*slot) == 0) return true;
    int has = PyDict_Contains(*slot, name_);
    if (has < 0) throw nb::python_error();
    return has == 0;
}

}  // namespace brivane::bridge
