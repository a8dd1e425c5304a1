// Helpers shared by the sources of the embedding module.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "vector.h"

namespace brivane::embedding {

namespace nb = nanobind;

inline nb::object steal_or_throw(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// The UTF-8 bytes of a str (UnicodeEncodeError for lone surrogates).
inline std::string utf8_of(nb::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, size_t(n));
}

// str(obj) as UTF-8, never failing on odd characters.
inline std::string text_of(nb::handle o) {
    nb::object s = steal_or_throw(PyObject_Str(o.ptr()));
    nb::object b = steal_or_throw(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}

// The vector form of the module that defined the client class.
VectorForm client_form();

// Holds a host lock (threading.Lock).  acquire() releases the GIL while it
// waits, so a thread never blocks on it holding the GIL.
class HostLockGuard {
public:
    explicit HostLockGuard(nb::handle lock);
    ~HostLockGuard();
    HostLockGuard(const HostLockGuard&) = delete;
    HostLockGuard& operator=(const HostLockGuard&) = delete;

private:
    nb::handle lock_;
};

}  // namespace brivane::embedding
