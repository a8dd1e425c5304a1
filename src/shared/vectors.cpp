/*
 * Builds and combines vectors of numbers in one of two forms: numpy arrays, or a `PythonVector`
 * that wraps a Python list. Each `VectorForm` operation looks up `HAS_NUMPY` in the dict `g_` when
 * it is called, then either calls numpy or falls to the `plain_` functions, which the Python class
 * also exposes as its static methods. The plain arithmetic walks its operands with Python
 * iterators and takes a C shortcut for exact floats, so other number types keep their own
 * behaviour. `define_python_vector` has to run before a plain vector is handed to Python, since
 * the cast in `new_plain` needs the registered type.
 */
#include "shared/vectors.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/classes.h"
#include "bridge/py.h"

#include <cmath>
#include <string>

namespace brivane::shared {

namespace {

using bridge::arg_int64_trunc;
using bridge::arg_list;
using bridge::owned;

// Host builtins kept for the life of the process.
PyObject* builtin_sum() {
    // Looked up once, at the first call; `release` gives up the reference without dropping it, so
    // no destructor touches Python at process exit. Replacing `builtins.sum` later has no effect
    // here.
    static PyObject* f = [] {
        nb::object b = nb::module_::import_("builtins");
        return nb::object(b.attr("sum")).release().ptr();
    }();
    return f;
}
PyObject* math_sqrt() {
    static PyObject* f = [] {
        nb::object m = nb::module_::import_("math");
        return nb::object(m.attr("sqrt")).release().ptr();
    }();
    return f;
}

nb::object new_plain(nb::object list) {
    // `list` is a fresh list owned by the new vector.
    return nb::cast(PythonVector{std::move(list)});
}

// sum(products): the host's own sum, so the result (value and type) is the host's.
nb::object host_sum(nb::handle items) {
    return owned(PyObject_CallOneArg(builtin_sum(), items.ptr()));
}

nb::object data_of(nb::handle v) { return nb::getattr(v, "data"); }

// [x * y for x, y in zip(a, b)]
nb::object products(nb::handle a, nb::handle b) {
    // As with `zip`, the shorter side ends the result, and `a` is advanced before `b`: [1.0, 2.0,
    // 3.0] with [4.0, 5.0] gives [4.0, 10.0], after a third item of `a` has been taken.
    nb::object ia = owned(PyObject_GetIter(a.ptr()));
    nb::object ib = owned(PyObject_GetIter(b.ptr()));
    nb::object out = owned(PyList_New(0));
    for (;;) {
        PyObject* x = PyIter_Next(ia.ptr());
        if (!x) {
            // A null from `PyIter_Next` means either the end or an error raised by the iterator;
            // only the error indicator tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        nb::object xo = nb::steal(x);
        PyObject* y = PyIter_Next(ib.ptr());
        if (!y) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        nb::object yo = nb::steal(y);
        nb::object p;
        // Only exact floats are multiplied in C. Ints, float subclasses and other types go through
        // the number protocol, so an int product stays an int and an overridden `__mul__` runs.
        if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y))
            p = owned(PyFloat_FromDouble(PyFloat_AS_DOUBLE(x) * PyFloat_AS_DOUBLE(y)));
        else
            p = owned(PyNumber_Multiply(x, y));
        if (PyList_Append(out.ptr(), p.ptr()) < 0) throw nb::python_error();
    }
    return out;
}

nb::object plain_truediv(const PythonVector& self, nb::handle scalar) {
    nb::object it = owned(PyObject_GetIter(self.data.ptr()));
    nb::object out = owned(PyList_New(0));
    // A zero divisor is kept off the fast path: C division would give inf or nan, where
    // `PyNumber_TrueDivide` raises ZeroDivisionError. With an empty vector nothing is divided, so
    // even a zero divisor raises nothing.
    bool fast = PyFloat_CheckExact(scalar.ptr()) && PyFloat_AS_DOUBLE(scalar.ptr()) != 0.0;
    double s = fast ? PyFloat_AS_DOUBLE(scalar.ptr()) : 0.0;
    for (;;) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        nb::object xo = nb::steal(x);
        nb::object q;
        if (fast && PyFloat_CheckExact(x))
            q = owned(PyFloat_FromDouble(PyFloat_AS_DOUBLE(x) / s));
        else
            q = owned(PyNumber_TrueDivide(x, scalar.ptr()));
        if (PyList_Append(out.ptr(), q.ptr()) < 0) throw nb::python_error();
    }
    return new_plain(std::move(out));
}

nb::object data_or_none(const PythonVector& v) {
    // A null reference must not reach the C API; as None it makes `len` or indexing raise an
    // ordinary TypeError.
    return v.data.is_valid() ? v.data : nb::none();
}

}  // namespace

nb::object plain_from_list(nb::handle data) {
    nb::list l = arg_list(data, "data");
    // The full slice is a new list, so later appends or assignments on the caller's list don't
    // reach the vector; the items themselves are shared.
    return new_plain(owned(PyList_GetSlice(l.ptr(), 0, PyList_GET_SIZE(l.ptr()))));
}

nb::object plain_zeros(nb::handle size) {
    int64_t n = arg_int64_trunc(size, "size");
    // A negative size gives an empty vector, as `[0.0] * n` does in Python.
    if (n < 0) n = 0;
    nb::object zero = nb::float_(0.0);
    nb::object l = owned(PyList_New(Py_ssize_t(n)));
    // All slots share one float object. `PyList_SET_ITEM` steals a reference, so each slot needs
    // its own `inc_ref`.
    for (int64_t i = 0; i < n; ++i) PyList_SET_ITEM(l.ptr(), Py_ssize_t(i), zero.inc_ref().ptr());
    return new_plain(std::move(l));
}

nb::object plain_dot(nb::handle a, nb::handle b) {
    // Operands are read through their `data` attribute, so any object that has one with an
    // iterable value will do.
    nb::object da = data_of(a), db = data_of(b);
    return host_sum(products(da, db));
}

nb::object plain_norm(nb::handle v) {
    nb::object d = data_of(v);
    nb::object s = host_sum(products(d, d));
    // [3.0, 4.0] sums to 25.0 and gives 5.0 here. An empty vector sums to the int 0, which goes to
    // `math.sqrt` below and comes back as 0.0.
    if (PyFloat_CheckExact(s.ptr())) return nb::float_(std::sqrt(PyFloat_AS_DOUBLE(s.ptr())));
    return owned(PyObject_CallOneArg(math_sqrt(), s.ptr()));
}

bool VectorForm::has_numpy() const {
    // A missing key comes back as null with no exception set, so the NameError a Python global
    // lookup would raise is set by hand.
    PyObject* v = PyDict_GetItemString(g_.ptr(), "HAS_NUMPY");  // borrowed
    if (!v) {
        PyErr_SetString(PyExc_NameError, "name 'HAS_NUMPY' is not defined");
        throw nb::python_error();
    }
    return bridge::truthy(v);
}

nb::object VectorForm::np() const {
    PyObject* v = PyDict_GetItemString(g_.ptr(), "np");
    if (!v) {
        PyErr_SetString(PyExc_NameError, "name 'np' is not defined");
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object VectorForm::create(nb::handle data) const {
    // Checked ahead of the branch, so a wrong argument type is refused alike in both forms.
    arg_list(data, "data");
    // `np` is read only after this test, so the dict needs no `np` entry while `HAS_NUMPY` is
    // false.
    if (!has_numpy()) return plain_from_list(data);
    nb::object n = np();
    return n.attr("array")(data, nb::arg("dtype") = n.attr("float32"));
}

nb::object VectorForm::zeros(nb::handle size) const {
    nb::int_ n = bridge::arg_int_trunc(size, "size");
    if (!has_numpy()) return plain_zeros(n);
    nb::object np_ = np();
    return np_.attr("zeros")(n, nb::arg("dtype") = np_.attr("float32"));
}

nb::object VectorForm::norm(nb::handle v) const {
    if (!has_numpy()) return plain_norm(v);
    nb::object r = np().attr("linalg").attr("norm")(v);
    // numpy hands back its own scalar type; callers get a plain Python float.
    return owned(PyNumber_Float(r.ptr()));
}

nb::object VectorForm::dot(nb::handle a, nb::handle b) const {
    if (!has_numpy()) return plain_dot(a, b);
    nb::object r = np().attr("dot")(a, b);
    return owned(PyNumber_Float(r.ptr()));
}

nb::object VectorForm::stack(nb::handle vectors) const {
    arg_list(vectors, "vectors");
    // Without numpy the caller's own list comes back with a new reference, not a copy.
    if (!has_numpy()) return nb::borrow(vectors);
    return np().attr("stack")(vectors, nb::arg("axis") = 0);
}

void define_python_vector(nb::module_& m) {
    bridge::define_class<PythonVector>(m, "PythonVector", "Pure Python vector implementation when numpy is not available.", [](auto& cls) {
        cls.def("__init__",
                [](PythonVector* self, nb::handle data) {
                    nb::list l = arg_list(data, "data");
                    nb::object copy = owned(PyList_GetSlice(l.ptr(), 0, PyList_GET_SIZE(l.ptr())));
                    // The object is built in place only once the argument check and the copy have
                    // succeeded; an exception before this leaves nothing to destroy.
                    new (self) PythonVector{std::move(copy)};
                },
                nb::arg("data").none())
            .def("__len__",
                 [](PythonVector& self) {
                     Py_ssize_t n = PyObject_Length(data_or_none(self).ptr());
                     if (n < 0) throw nb::python_error();
                     return n;
                 })
            .def("__getitem__",
                 [](PythonVector& self, nb::handle idx) {
                     return owned(PyObject_GetItem(data_or_none(self).ptr(), idx.ptr()));
                 },
                 nb::arg("idx").none())
            .def_prop_ro("shape",
                         [](PythonVector& self) {
                             Py_ssize_t n = PyObject_Length(data_or_none(self).ptr());
                             if (n < 0) throw nb::python_error();
                             // A one-element tuple, like the shape of a one-dimensional array:
                             // three items give (3,).
                             return nb::make_tuple(n);
                         })
            .def("__truediv__",
                 [](PythonVector& self, nb::handle scalar) { return plain_truediv(self, scalar); },
                 nb::arg("scalar").none())
            .def_prop_rw(
                "data", [](PythonVector& self) { return data_or_none(self); },
                [](PythonVector& self, nb::handle value) { self.data = nb::borrow(value); });
        // The state is a one-tuple of the list; restoring adopts that object as it is, without the
        // constructor's check or copy.
        bridge::def_plain_state(
            cls, [](PythonVector& v) { return nb::make_tuple(v.data); },
            [](PythonVector* p, const nb::tuple& f) { new (p) PythonVector{f[0]}; });
        using bridge::CallStyle;
        bridge::set_constructor_signature(cls, {"data"});
        bridge::def_method(cls, {"tolist -> list[float]", "Return the numbers as a list.", {}, [](const nb::handle* a) {
            // Returns the held list itself, so a change made through the result changes the
            // vector.
            return data_or_none(nb::cast<PythonVector&>(a[0]));
        }, CallStyle::builtin});
        bridge::def_staticmethod(cls, {"zeros", "A vector of `size` zeros.", {"size"},
                                       [](const nb::handle* a) { return plain_zeros(a[0]); }, CallStyle::builtin});
        bridge::def_staticmethod(cls, {"from_list", "A vector holding a copy of the list `data`.", {"data"},
                                       [](const nb::handle* a) { return plain_from_list(a[0]); }, CallStyle::builtin});
        bridge::def_staticmethod(cls, {"dot", "Dot product of two vectors.", {"a", "b"},
                                       [](const nb::handle* a) { return plain_dot(a[0], a[1]); }, CallStyle::builtin});
        bridge::def_staticmethod(cls, {"norm", "Euclidean norm of a vector.", {"v"},
                                       [](const nb::handle* a) { return plain_norm(a[0]); }, CallStyle::builtin});
        },
    // A vector's list may (through a caller) hold the vector itself.
    bridge::gc_slots<PythonVector>([](PythonVector& v, auto&& each) { each(v.data); }));
}

}  // namespace brivane::shared
