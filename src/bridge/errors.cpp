/*
 * Turns C++ exceptions into the interpreter's pending exception and back. set_python_error
 * rethrows the given exception_ptr and lets its catch clauses pick the host type, with helpers for
 * types that need a constructor call or live in a Python module. nanobind reaches it through the
 * registered translator; current_python_error calls it and then takes the pending exception out
 * again as an nb::python_error. All of it touches interpreter state, so the GIL must be held. If
 * building a host exception fails, that failure stays pending, so an error is set either way.
 */
#include "bridge/errors.h"
#include "bridge/internals.h"
#include "bridge/own.h"
#include "bridge/py.h"
#include "bridge/signature.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/http.h"
#include "core/zlib_codec.h"

namespace nb = nanobind;

namespace brivane::bridge {

namespace {

// Raise `exc` (an exception instance, or null with the failure to make it pending).
void set_instance(PyObject* exc) {
    if (!exc) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    // PyErr_SetObject took its own reference, so the one handed in by the caller ends here.
    Py_DECREF(exc);
}

// An attribute of a host module (a new reference), or null with the error pending.
PyObject* host_attr(const char* module, const char* name) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return nullptr;
    PyObject* r = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return r;
}

void set_zlib_error(const core::ZlibError& e) {
    PyObject* type = host_attr("zlib", "error");
    if (!type) return;
    PyErr_SetString(type, e.what());
    Py_DECREF(type);
}

void set_status_error(const core::http::StatusError& e) {
    // Looked up at the moment of the error, so urllib.error is imported from here only once such
    // an error occurs; a failed import is then the pending error.
    PyObject* type = host_attr("urllib.error", "HTTPError");
    if (!type) return;
    // HTTPError(url, code, msg, hdrs, fp): hdrs and fp are None.
    PyObject* exc = PyObject_CallFunction(type, "slsOO", e.url.c_str(), e.code, e.reason.c_str(), Py_None, Py_None);
    Py_DECREF(type);
    set_instance(exc);
}

void set_http_error(const core::http::Error& e) {
    using core::http::Failure;
    switch (e.kind) {
        case Failure::Connect:
        case Failure::Refused: {
            PyObject* type = host_attr("urllib.error", "URLError");
            if (!type) return;
            PyObject* exc = PyObject_CallFunction(type, "s", e.what());
            Py_DECREF(type);
            set_instance(exc);
            return;
        }
        case Failure::Timeout: PyErr_SetString(PyExc_TimeoutError, e.what()); return;
        case Failure::TooLarge: PyErr_SetString(PyExc_ValueError, e.what()); return;
        case Failure::Protocol: PyErr_SetString(PyExc_ConnectionError, e.what()); return;
    }
    // Every case above returns, so this is reached only by a kind that none of them names.
    PyErr_SetString(PyExc_RuntimeError, e.what());
}

PyObject* builtin_type(nb::exception_type t) {
    switch (t) {
        case nb::exception_type::runtime_error: return PyExc_RuntimeError;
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

}  // namespace

void set_os_error(const core::OsError& e) {
    // OSError(errno, strerror, filename) picks the errno's subclass itself.
    PyObject* exc;
    // An empty reason falls back to the C library's text: err ENOENT with a path and no reason
    // gives FileNotFoundError with the strerror text and the filename.
    const char* text = e.reason.empty() ? std::strerror(e.err) : e.reason.c_str();
    if (e.path.empty()) {
        exc = PyObject_CallFunction(PyExc_OSError, "is", e.err, text);
    } else {
        // Decoded with the filesystem encoding and its error handler, because a path is bytes and
        // need not be valid UTF-8.
        PyObject* fn = PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
        if (!fn) return;
        exc = PyObject_CallFunction(PyExc_OSError, "isO", e.err, text, fn);
        Py_DECREF(fn);
    }
    set_instance(exc);  // a failure to build it is the pending error
}

// Clauses are tried from top to bottom, so the specific types must stay above std::exception;
// below it, a std::out_of_range would become RuntimeError instead of IndexError.
void set_python_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error& e) {
        // restore() moves the exception out of e, so the same nb::python_error must not be
        // converted a second time.
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyErr_SetString(builtin_type(e.type()), e.what());
    } catch (const nb::cast_error& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const core::OsError& e) {
        set_os_error(e);
    } catch (const core::ZlibError& e) {
        set_zlib_error(e);
    } catch (const core::http::StatusError& e) {
        set_status_error(e);
    } catch (const core::http::Error& e) {
        set_http_error(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace {

// set_python_error has a clause for anything thrown, so nothing is rethrown for nanobind to offer
// to another translator.
void translate(const std::exception_ptr& p, void*) { set_python_error(p); }

// The translator list lives in the shared nanobind runtime, one per
// interpreter, while this code is linked into every module: the marker that
// says "installed" is kept in the interpreter's own state dictionary.
constexpr const char* kMarker = "brivane_mcp.exception_translators";

}  // namespace

// The first two steps run on every call; the marker guards only the registration of the
// translator.
void install_exception_translators() {
    install_signature_support();
    internals::install_collectable_methods(nb::cpp_function([](nb::handle) {}, nb::is_method()));
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (d) {
        PyObject* have = nullptr;
        int r = PyDict_GetItemStringRef(d, kMarker, &have);
        Py_XDECREF(have);
        if (r > 0) return;
        // A failed lookup counts as "not installed": registering once more is preferred to leaving
        // the module without translations.
        if (r < 0) PyErr_Clear();
    }
    nb::register_exception_translator(translate, nullptr);
    // Marked only after registering, so an exception from that step leaves no marker behind. If
    // storing the marker fails, the next call registers again.
    if (d && PyDict_SetItemString(d, kMarker, Py_True) < 0) PyErr_Clear();
}

}  // namespace brivane::bridge

namespace brivane::bridge {

nb::python_error current_python_error() {
    try {
        // A bare throw rethrows the exception being handled; outside a catch block it would end
        // the process.
        throw;
    } catch (nb::python_error& e) {
        // Returned as a copy rather than through restore(), so the exception in flight keeps its
        // value and can still be rethrown by the caller.
        return e;
    } catch (...) {
        set_python_error(std::current_exception());
        // The constructor fetches and clears the error just set: a std::overflow_error comes back
        // as OverflowError with nothing left pending.
        return nb::python_error();
    }
}

std::string error_text(const nb::python_error& e, const char* fallback) {
    PyObject* s = PyObject_Str(e.value().ptr());
    if (!s) {
        // The error raised by str() itself is dropped, so the caller gets the fallback and no
        // stray pending exception.
        PyErr_Clear();
        return fallback;
    }
    nb::object keep = nb::steal(s);
    return text_of(keep);  // odd characters as backslash escapes
}

}  // namespace brivane::bridge
