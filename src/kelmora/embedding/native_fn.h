// Module functions as the host's own builtin function objects.
//
// nanobind prefixes every __doc__ with a rendered signature; the module's
// vector functions expose their docstrings exactly, so they are made as
// builtin functions (PyCFunction, fast-call) whose arguments may be given by
// position or by name; the first `required` of them must be given, the rest
// reach the implementation as empty handles when left out.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <vector>

namespace brivane::embedding {

namespace nb = nanobind;

using NativeImpl = std::function<nb::object(const nb::handle* args)>;

// Defines m.NAME with the exact docstring `doc` and the argument names `args`.
void def_native(nb::module_& m, const char* name, const char* doc, std::vector<const char*> args,
                NativeImpl impl);
void def_native(nb::module_& m, const char* name, const char* doc, std::vector<const char*> args,
                size_t required, NativeImpl impl);

// Defines cls.NAME as a method with the exact docstring `doc`: the instance
// arrives as args[0] (unchecked: `impl` tests it), followed by `args`.
void def_native_method(nb::handle cls, const char* name, const char* doc, std::vector<const char*> args,
                       size_t required, NativeImpl impl);

}  // namespace brivane::embedding
