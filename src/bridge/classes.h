// Classes of a module, defined once per process.
//
// nanobind registers a C++ type once per process.  A module loaded a second
// time under another package name (`brivane_mcp.kelmora.X` and `kelmora.X`)
// must not register it again: it re-exports the class already registered.
//
//   bridge::define_class<Store>(m, "Store", "One-line docstring.", [](auto& cls) {
//       cls.def(...);
//   }, nb::dynamic_attr());
//
// `bind` runs only on the first load; it receives the nb::class_<T, ...>.
#pragma once

#include <nanobind/nanobind.h>

namespace brivane::bridge {

namespace nb = nanobind;

// True (and m.NAME set) when T is already registered by an earlier load.
template <class T>
bool reexport_class(nb::module_& m, const char* name) {
    nb::handle t = nb::type<T>();
    if (!t.is_valid()) return false;
    m.attr(name) = t;
    return true;
}

template <class T, class Bind, class... Extra>
void define_class(nb::module_& m, const char* name, const char* doc, Bind&& bind, const Extra&... extra) {
    if (reexport_class<T>(m, name)) return;
    nb::class_<T> cls(m, name, doc, extra...);
    bind(cls);
}

}  // namespace brivane::bridge
