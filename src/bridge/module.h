// The module definition every extension module uses in place of NB_MODULE.
//
//   BRIVANE_MODULE(name, m) { ... }
//
// The same multi-phase definition as nanobind's NB_MODULE, except for how a
// failed load is reported: an error raised by the host while the module body
// runs (a missing sibling module or name, an error inside a sibling's load)
// reaches the importer unchanged, as it would from a module written in
// Python, instead of being wrapped in a generic ImportError.  A C++ error
// still becomes an ImportError carrying its message.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/fast_path.h"
#include "bridge/internals.h"

#define BRIVANE_MODULE(name, variable) BRIVANE_MODULE_IMPL(name, variable)
#define BRIVANE_MODULE_IMPL(name, variable)                                     \
    static void brivane_##name##_exec_impl(nanobind::module_);                  \
    static int brivane_##name##_exec(PyObject* m) {                             \
        brivane::bridge::internals::module_exec(m);                             \
        brivane::bridge::publish_fast_paths();                                  \
        try {                                                                   \
            brivane_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m)); \
            return 0;                                                           \
        } catch (nanobind::python_error& e) {                                   \
            e.restore();                                                        \
        } catch (const std::exception& e) {                                     \
            PyErr_SetString(PyExc_ImportError, e.what());                       \
        }                                                                       \
        return -1;                                                              \
    }                                                                           \
    static PyModuleDef_Slot brivane_##name##_slots[] = {                        \
        {Py_mod_exec, (void*)brivane_##name##_exec}, NB_MODULE_SLOTS_2};        \
    static struct PyModuleDef brivane_##name##_module = {                       \
        PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                      \
        brivane_##name##_slots, nullptr, nullptr,                               \
        brivane::bridge::internals::module_free};                               \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);        \
    extern "C" PyObject* PyInit_##name(void) {                                  \
        return PyModuleDef_Init(&brivane_##name##_module);                      \
    }                                                                           \
    void brivane_##name##_exec_impl(nanobind::module_ variable)
