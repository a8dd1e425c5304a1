// Functions whose signatures nanobind renders itself (no nb::sig), for the
// tests of the bridge's `__signature__`.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

void register_probe_signature(nb::module_& m) {
    // A default with no literal form: only the stored object can stand for it.
    nb::object marker = nb::module_::import_("builtins").attr("object")();
    m.attr("SIGNATURE_DEFAULT") = marker;

    m.def("signature_named", [](int, nb::handle, nb::args, std::string, nb::handle, nb::kwargs) {},
          nb::arg("a"), nb::arg("b") = marker, nb::arg("rest"), nb::arg("c") = "x",
          nb::arg("d") = nb::make_tuple(1, 2), nb::arg("kw"));
    m.def("signature_positional", [](int a, int b) { return a + b; });
    m.def("signature_shown_default", [](int n) { return n; }, nb::arg("n").sig("7") = 7);
    m.def("signature_unreadable_default", [](int n) { return n; }, nb::arg("n").sig("compute()") = 7);
    m.def("signature_overloaded", [](int n) { return n; }, nb::arg("n"), "An int.");
    m.def("signature_overloaded", [](std::string s) { return s; }, nb::arg("s"), "A str.");
}
