/*
 * Turns raw Python handles into typed wrappers or C++ values, raising a TypeError that names the
 * argument when its kind is wrong. The exact checks hand back the same object with a new
 * reference, so changes made to a list or dict reach the caller's object. The truncating and
 * floating-point checks convert through the number slots of the object's type. Both int64 entry
 * points end in to_int64 and differ only in what they accept. The check_return functions apply the
 * exact test to results, with a message of their own.
 */
#include "bridge/args.h"

#include "bridge/internals.h"
#include "bridge/py.h"

#include <cmath>
#include <string>

namespace brivane::bridge {

std::string py_type_name(nb::handle v) {
    return std::string(internals::type_short_name(Py_TYPE(v.ptr())));
}

void raise_arg_type(const char* name, const char* expected, nb::handle got) {
    std::string msg = "Argument '";
    msg += name;
    msg += "' has incorrect type (expected ";
    msg += expected;
    msg += ", got ";
    msg += py_type_name(got);
    msg += ")";
    throw nb::type_error(msg.c_str());
}

nb::str arg_str(nb::handle v, const char* name) {
    if (!PyUnicode_CheckExact(v.ptr())) raise_arg_type(name, "str", v);
    return nb::borrow<nb::str>(v);
}
nb::list arg_list(nb::handle v, const char* name) {
    if (!PyList_CheckExact(v.ptr())) raise_arg_type(name, "list", v);
    return nb::borrow<nb::list>(v);
}
nb::dict arg_dict(nb::handle v, const char* name) {
    if (!PyDict_CheckExact(v.ptr())) raise_arg_type(name, "dict", v);
    return nb::borrow<nb::dict>(v);
}
// Only Python's None becomes nullopt. An empty str is still a present value, so callers can tell
// "left out" from "given but empty".
std::optional<nb::str> arg_opt_str(nb::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    return arg_str(v, name);
}
std::optional<nb::list> arg_opt_list(nb::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    return arg_list(v, name);
}
std::optional<nb::dict> arg_opt_dict(nb::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    return arg_dict(v, name);
}

nb::int_ arg_int_exact(nb::handle v, const char* name) {
    if (!PyLong_CheckExact(v.ptr())) raise_arg_type(name, "int", v);
    return nb::borrow<nb::int_>(v);
}
std::optional<nb::int_> arg_opt_int_exact(nb::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    return arg_int_exact(v, name);
}

nb::int_ arg_int_trunc(nb::handle v, const char* name) {
    PyObject* o = v.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow<nb::int_>(v);
    if (PyLong_Check(o)) {  // bool and other int subclasses: their integer value
        // PyNumber_Long builds a plain int, so True leaves here as 1 and not as the bool object.
        PyObject* r = PyNumber_Long(o);
        if (!r) throw nb::python_error();
        return nb::steal<nb::int_>(r);
    }
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        // Truncation goes toward zero: 2.7 gives 2 and -2.7 gives -2.
        PyObject* r = PyLong_FromDouble(std::trunc(d));  // raises for nan / inf like int()
        if (!r) throw nb::python_error();
        return nb::steal<nb::int_>(r);
    }
    // Other real numbers: the type's own truncation where it has one (Fraction,
    // Decimal); else int() for integer-like numbers and those converting
    // themselves (numpy scalars define no __trunc__); else the float value
    // truncated.  Objects that are not numbers are refused.
    PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
    // Having a number table is not enough: str has one for its % operator. Requiring one of these
    // three slots keeps text such as "12" away from PyNumber_Long, which would parse it.
    if (nm && (nm->nb_index || nm->nb_float || nm->nb_int)) {
        // Looked up on the type, as Python does for special methods, so an attribute set on one
        // instance does not count. A negative result means the lookup itself raised.
        int has_trunc = PyObject_HasAttrStringWithError(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__trunc__");
        if (has_trunc < 0) throw nb::python_error();
        if (has_trunc) {
            nb::object math = nb::module_::import_("math");
            return nb::int_(math.attr("trunc")(v));
        }
        if (nm->nb_index || nm->nb_int) {
            PyObject* r = PyNumber_Long(o);
            if (!r) throw nb::python_error();
            return nb::steal<nb::int_>(r);
        }
        // Only nb_float is left at this point. -1.0 is both a valid value and the error mark, so
        // the pending exception decides which it was.
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        PyObject* r = PyLong_FromDouble(std::trunc(d));
        if (!r) throw nb::python_error();
        return nb::steal<nb::int_>(r);
    }
    raise_arg_type(name, "int", v);
}

// Narrows to 64 bits. The call reports a value out of range, such as 2**63, through the overflow
// flag without raising, so the exception is set here. A result of -1 is an error only when an
// exception is pending.
static int64_t to_int64(const nb::int_& i) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
        throw nb::python_error();
    }
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}
int64_t arg_int64_trunc(nb::handle v, const char* name) { return to_int64(arg_int_trunc(v, name)); }
int64_t arg_int64_exact(nb::handle v, const char* name) { return to_int64(arg_int_exact(v, name)); }

double arg_float(nb::handle v, const char* name) {
    PyObject* o = v.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    // Ints, bools and float subclasses come this way, so True gives 1.0. An int beyond the range
    // of a double, such as 10**400, raises OverflowError instead of becoming infinity.
    if (PyLong_Check(o) || PyFloat_Check(o)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return d;
    }
    PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
    // Testing the slots first gives other objects, str included, the TypeError that names the
    // argument instead of the conversion's own message.
    if (nm && (nm->nb_float || nm->nb_index)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return d;
    }
    raise_arg_type(name, "float", v);
}

bool arg_truth(nb::handle v) { return truthy(v); }

std::optional<bool> arg_opt_bool(nb::handle v, const char* name) {
    if (v.is_none()) return std::nullopt;
    // Truth is not tested, so 1 and 0 are refused. bool cannot be subclassed and has just two
    // instances, which is why comparing with Py_True is enough.
    if (!PyBool_Check(v.ptr())) raise_arg_type(name, "bool", v);
    return v.ptr() == Py_True;
}

// The caller makes the exact test and passes its outcome in ok, so a dict subclass fails where a
// dict is expected.
static nb::object check_return(nb::object v, bool ok, const char* expected) {
    if (ok || v.is_none()) return v;
    std::string msg = "Expected ";
    msg += expected;
    msg += ", got ";
    msg += py_type_name(v);
    throw nb::type_error(msg.c_str());
}
nb::object check_return_dict(nb::object v) {
    return check_return(v, PyDict_CheckExact(v.ptr()), "dict");
}
nb::object check_return_list(nb::object v) {
    return check_return(v, PyList_CheckExact(v.ptr()), "list");
}
nb::object check_return_str(nb::object v) {
    return check_return(v, PyUnicode_CheckExact(v.ptr()), "str");
}

}  // namespace brivane::bridge
