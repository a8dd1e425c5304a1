#include <nanobind/nanobind.h>

#include <atomic>

namespace nb = nanobind;

namespace {

// {name: sum of the counts listed under it} of a registry in the interpreter's dict.
template <class Count>
nb::dict counts(const char* registry, const char* capsule) {
    nb::dict out;
    PyObject* interp = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* reg = interp ? PyDict_GetItemString(interp, registry) : nullptr;
    if (!reg) return out;
    PyObject *key, *list;
    Py_ssize_t pos = 0;
    while (PyDict_Next(reg, &pos, &key, &list)) {
        unsigned long long total = 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            const auto* c = static_cast<const Count*>(PyCapsule_GetPointer(PyList_GET_ITEM(list, i), capsule));
            if constexpr (std::is_same_v<Count, unsigned long long>)
                total += *c;
            else
                total += c->load(std::memory_order_relaxed);
        }
        out[nb::handle(key)] = total;
    }
    return out;
}

}  // namespace

void register_probe_own(nb::module_& m) {
    // own_fast_counts(): {"Class.name": calls that took the direct path}, summed
    // over every module that decides that operation (bridge/own.h).
    m.def("own_fast_counts",
          [] { return counts<unsigned long long>("brivane_mcp.own_ops", "brivane_mcp.own_count"); });
    // fast_path_counts(): {name: calls the fast path was open to}, summed over
    // the modules loaded (bridge/fast_path.h).
    m.def("fast_path_counts", [] {
        return counts<std::atomic<unsigned long long>>("brivane_mcp.fast_paths", "brivane_mcp.fast_path_count");
    });
}
