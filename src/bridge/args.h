// Argument and result checks shared by every module.
//
// Checked parameters arrive as plain Python objects (nb::handle) and are
// tested here, never through nanobind's implicit conversions.  Type tests are
// exact: a subclass of the expected type is refused like any other type.  The
// message is the host's: "Argument 'NAME' has incorrect type (expected str, got int)".
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace brivane::bridge {

namespace nb = nanobind;

// Raise TypeError "Argument 'name' has incorrect type (expected EXPECTED, got TYPE)".
[[noreturn]] void raise_arg_type(const char* name, const char* expected, nb::handle got);

// Exact type tests; `allow_none` accepts None (returned as an empty handle / nullopt).
nb::str arg_str(nb::handle v, const char* name);
nb::list arg_list(nb::handle v, const char* name);
nb::dict arg_dict(nb::handle v, const char* name);
std::optional<nb::str> arg_opt_str(nb::handle v, const char* name);
std::optional<nb::list> arg_opt_list(nb::handle v, const char* name);
std::optional<nb::dict> arg_opt_dict(nb::handle v, const char* name);

// An exact int (bool and other subclasses refused).
nb::int_ arg_int_exact(nb::handle v, const char* name);
std::optional<nb::int_> arg_opt_int_exact(nb::handle v, const char* name);
// A truncating int: an int unchanged, any other real number truncated toward
// zero (True -> 1), anything else a TypeError naming the argument.
nb::int_ arg_int_trunc(nb::handle v, const char* name);
// The same, as a C++ integer (OverflowError when it does not fit).
int64_t arg_int64_trunc(nb::handle v, const char* name);
int64_t arg_int64_exact(nb::handle v, const char* name);

// Floating-point arguments: any real number (int, float, or an object with __float__/__index__).
double arg_float(nb::handle v, const char* name);
// Truth-value arguments: the object's truth (bridge/py.h truthy).
bool arg_truth(nb::handle v);
// Optional truth values: True, False or None, nothing else.
std::optional<bool> arg_opt_bool(nb::handle v, const char* name);

// Result checks: an operation declared to return a map (list, text) raises
// TypeError "Expected dict, got TYPE" when its value is another kind (None passes).
nb::object check_return_dict(nb::object v);
nb::object check_return_list(nb::object v);
nb::object check_return_str(nb::object v);

// Host type name of an object, as the host prints it ("int", "NoneType", ...).
std::string py_type_name(nb::handle v);

}  // namespace brivane::bridge
