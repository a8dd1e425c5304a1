// Path keys of the store: normalised file paths as UTF-8 (surrogates passed through).
#include "store.h"

#include "bridge/pyfmt.h"

namespace brivane::drosk {

namespace br = brivane::bridge;

// ---------------------------------------------------------------- paths

std::string norm_key(nb::handle str) {
    PyObject* b = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass");
    if (!b) throw nb::python_error();
    nb::object owner = nb::steal(b);
    return br::normpath(std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

nb::str key_to_str(std::string_view key) {
    PyObject* r = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "surrogatepass");
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

}  // namespace brivane::drosk
