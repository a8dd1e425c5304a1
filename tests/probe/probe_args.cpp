#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <string>

#include "bridge/args.h"

namespace nb = nanobind;
using namespace brivane::bridge;

// check(kind, value, name): runs one argument or result check and returns what
// the check hands on (None for an absent optional).  `value` must be
// declared .none(): a plain nb::handle parameter refuses None before any check runs.
void register_probe_args(nb::module_& m) {
    m.def("check", [](const std::string& kind, nb::handle v, const std::string& name) -> nb::object {
        const char* n = name.c_str();
        auto opt = [](auto o) -> nb::object { return o ? nb::object(*o) : nb::none(); };
        if (kind == "str") return arg_str(v, n);
        if (kind == "list") return arg_list(v, n);
        if (kind == "dict") return arg_dict(v, n);
        if (kind == "opt_str") return opt(arg_opt_str(v, n));
        if (kind == "opt_list") return opt(arg_opt_list(v, n));
        if (kind == "opt_dict") return opt(arg_opt_dict(v, n));
        if (kind == "int_exact") return arg_int_exact(v, n);
        if (kind == "opt_int_exact") return opt(arg_opt_int_exact(v, n));
        if (kind == "int_trunc") return arg_int_trunc(v, n);
        if (kind == "int64_trunc") return nb::int_(arg_int64_trunc(v, n));
        if (kind == "int64_exact") return nb::int_(arg_int64_exact(v, n));
        if (kind == "float") return nb::float_(arg_float(v, n));
        if (kind == "truth") return nb::bool_(arg_truth(v));
        if (kind == "opt_bool") {
            auto b = arg_opt_bool(v, n);
            return b ? nb::object(nb::bool_(*b)) : nb::none();
        }
        if (kind == "return_dict") return check_return_dict(nb::borrow(v));
        if (kind == "return_list") return check_return_list(nb::borrow(v));
        if (kind == "type_name") return nb::str(py_type_name(v).c_str());
        throw nb::value_error(("unknown check " + kind).c_str());
    }, nb::arg("kind"), nb::arg("value").none(), nb::arg("name"));
}
