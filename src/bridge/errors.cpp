#include "bridge/errors.h"
#include "bridge/signature.h"

#include <cstring>
#include <new>

namespace nb = nanobind;

namespace brivane::bridge {

void set_os_error(const core::OsError& e) {
    // OSError(errno, strerror, filename) picks the errno's subclass itself.
    PyObject* exc;
    if (e.path.empty()) {
        exc = PyObject_CallFunction(PyExc_OSError, "is", e.err, std::strerror(e.err));
    } else {
        PyObject* fn = PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()));
        if (!fn) return;
        exc = PyObject_CallFunction(PyExc_OSError, "isO", e.err, std::strerror(e.err), fn);
        Py_DECREF(fn);
    }
    if (!exc) return;  // the failure to build it is the pending error
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

namespace {

void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const core::OsError& e) {
        set_os_error(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    // Anything else propagates to the translators registered before this one.
}

// The translator list lives in the shared nanobind runtime, one per
// interpreter, while this code is linked into every module: the marker that
// says "installed" is kept in the interpreter's own state dictionary.
constexpr const char* kMarker = "brivane_mcp.exception_translators";

}  // namespace

void install_exception_translators() {
    install_signature_support();
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (d) {
        PyObject* have = nullptr;
        int r = PyDict_GetItemStringRef(d, kMarker, &have);
        Py_XDECREF(have);
        if (r > 0) return;
        if (r < 0) PyErr_Clear();
    }
    nb::register_exception_translator(translate, nullptr);
    if (d && PyDict_SetItemString(d, kMarker, Py_True) < 0) PyErr_Clear();
}

}  // namespace brivane::bridge
