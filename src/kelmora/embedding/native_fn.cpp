/*
 * Builds Python builtin functions whose behaviour is a C++ callable. The def_native variants and
 * def_native_method all end in make_function, which keeps the names, docstring and implementation
 * in one heap-held FnState, wraps that in a capsule and makes the capsule the function's self. On
 * a call from the host, call recovers the state from self, sorts positional and keyword arguments
 * into one slot per declared name, runs the implementation and turns its C++ exceptions into
 * Python errors.
 */
#include "native_fn.h"

#include "bridge/errors.h"
#include "core/fileio.h"

#include <new>
#include <string>

namespace brivane::embedding {

namespace {

constexpr const char* kCapsule = "brivane_mcp.embedding.native_fn";

// The function object points to def, and def points into name and doc, so the state must keep its
// address and both strings must stay unchanged while the function lives.
struct FnState {
    std::string name;
    std::string doc;
    std::vector<std::string> args;
    size_t required = 0;
    NativeImpl impl;
    PyMethodDef def{};
};

PyObject* exception_type_of(nb::exception_type t) {
    switch (t) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto* st = static_cast<FnState*>(PyCapsule_GetPointer(self, kCapsule));
    if (!st) return nullptr;
    const Py_ssize_t n = Py_ssize_t(st->args.size());
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %s %zd argument%s (%zd given)", st->name.c_str(),
                     Py_ssize_t(st->required) == n ? "exactly" : "at most", n, n == 1 ? "" : "s", nargs);
        return nullptr;
    }
    // Up to eight arguments need no heap allocation. Handles start out empty in either store,
    // which is how a slot that was not given is recognised, here and in the implementation.
    nb::handle small[8];
    std::vector<nb::handle> big;
    nb::handle* vals = small;
    if (n > 8) {
        big.resize(size_t(n));
        vals = big.data();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) vals[size_t(i)] = args[i];
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            Py_ssize_t idx = -1;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (PyUnicode_CompareWithASCIIString(key, st->args[size_t(i)].c_str()) == 0) idx = i;
            if (idx < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", st->name.c_str(),
                             key);
                return nullptr;
            }
            if (vals[size_t(idx)].is_valid()) {
                PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                             st->name.c_str(), st->args[size_t(idx)].c_str(), idx + 1);
                return nullptr;
            }
            // Keyword values follow the positional ones in args: for f(1, b=2), nargs is 1 and the
            // value of b is args[1].
            vals[size_t(idx)] = args[nargs + j];
        }
    }
    for (Py_ssize_t i = 0; i < Py_ssize_t(st->required); ++i) {
        if (!vals[size_t(i)].is_valid()) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", st->name.c_str(),
                         st->args[size_t(i)].c_str(), i + 1);
            return nullptr;
        }
    }
    // No C++ exception may cross into the interpreter's C code. The std::exception handler must
    // stay last, since it would also take the nanobind and bad_alloc errors.
    try {
        return st->impl(vals).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(exception_type_of(e.type()), e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const core::OsError& e) {
        bridge::set_os_error(e);
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

void destroy(PyObject* capsule) {
    delete static_cast<FnState*>(PyCapsule_GetPointer(capsule, kCapsule));
}

nb::object steal_or_throw_fn(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

nb::object make_function(const char* name, const char* doc, const std::vector<const char*>& args, size_t required,
                         NativeImpl impl, nb::handle modname) {
    auto* st = new FnState;
    st->name = name;
    st->doc = doc;
    for (const char* a : args) st->args.emplace_back(a);
    // Clamped so that the required-argument loop in call stays within the slots.
    st->required = required < args.size() ? required : args.size();
    st->impl = std::move(impl);
    st->def.ml_name = st->name.c_str();
    st->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
    st->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    st->def.ml_doc = st->doc.c_str();
    // Once the capsule exists it owns the state, and destroy frees it; only a failed creation
    // needs the delete below.
    PyObject* cap = PyCapsule_New(st, kCapsule, destroy);
    if (!cap) {
        delete st;
        throw nb::python_error();
    }
    nb::object capsule = nb::steal(cap);
    // The function takes its own reference to the capsule. If this fails, dropping the local
    // reference frees the state.
    PyObject* f = PyCMethod_New(&st->def, capsule.ptr(), modname.ptr(), nullptr);
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

}  // namespace

void def_native(nb::module_& m, const char* name, const char* doc, std::vector<const char*> args,
                NativeImpl impl) {
    // Read before the move, because the evaluation order of call arguments is unspecified.
    size_t n = args.size();
    def_native(m, name, doc, std::move(args), n, std::move(impl));
}

void def_native(nb::module_& m, const char* name, const char* doc, std::vector<const char*> args,
                size_t required, NativeImpl impl) {
    nb::object modname = nb::borrow(m.attr("__name__"));
    m.attr(name) = make_function(name, doc, args, required, std::move(impl), modname);
}

void def_native_method(nb::handle cls, const char* name, const char* doc, std::vector<const char*> args,
                       size_t required, NativeImpl impl) {
    // The instance becomes an ordinary required argument: {"text"} with required 1 turns into
    // {"self", "text"} with required 2, and positions in error messages count it.
    args.insert(args.begin(), "self");
    nb::object modname = nb::borrow(cls.attr("__module__"));
    nb::object f = make_function(name, doc, args, required + 1, std::move(impl), modname);
    // An instance method binds like a function defined in the class body.
    nb::object method = steal_or_throw_fn(PyInstanceMethod_New(f.ptr()));
    cls.attr(name) = method;
}

}  // namespace brivane::embedding
