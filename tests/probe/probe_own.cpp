#include <nanobind/nanobind.h>

namespace nb = nanobind;

// own_fast_counts(): {"Class.name": calls that took the direct path}, summed
// over every module that decides that operation (bridge/own.h).
void register_probe_own(nb::module_& m) {
    m.def("own_fast_counts", []() {
        nb::dict out;
        PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
        PyObject* reg = interp ? PyDict_GetItemString(interp, "brivane_mcp.own_ops") : nullptr;
        if (!reg) return out;
        PyObject *key, *list;
        Py_ssize_t pos = 0;
        while (PyDict_Next(reg, &pos, &key, &list)) {
            unsigned long long total = 0;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
                total += *static_cast<unsigned long long*>(
                    PyCapsule_GetPointer(PyList_GET_ITEM(list, i), "brivane_mcp.own_count"));
            out[nb::handle(key)] = total;
        }
        return out;
    });
}
