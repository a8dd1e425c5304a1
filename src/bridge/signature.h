// Real signatures for nanobind's function objects.
//
// nanobind's plain functions, methods and bound methods carry their signature
// only as text (`__nb_signature__`: per overload the `def ...` line, the
// docstring and the default-value objects), so inspect.signature() sees
// `(*args, **kwargs)` and help() prints `f(...)`.  install_signature_support()
// adds a `__signature__` getter to those shared function types that builds an
// inspect.Signature from the first overload:
//
//   - the `def` line is read with the host's `ast`: parameter names and kinds
//     (positional-only, `*args`, keyword-only, `**kwargs`), annotations as the
//     text written (strings), the return annotation likewise;
//   - a default is the object nanobind stores for that argument; where only
//     text exists (a whole signature given with nb::sig, or an argument's
//     display text) the text must be a Python literal, read with
//     ast.literal_eval -- never evaluated as code;
//   - a bound method's signature drops its first parameter (`self`);
//   - `__doc__` of a function of one overload is its docstring alone (None
//     without one): help() heads it with the signature already.  With
//     several overloads it stays as nanobind renders it (every signature,
//     then the docstrings).
//
// Plain functions and bound methods also get a `__get__` that returns the
// object itself (what reading them through a class or an instance already
// gives), so that inspect.isroutine() holds and help() documents them with
// their signature instead of listing them as data.
//
// A signature that cannot be read makes inspect.signature() raise ValueError.
//
// Process-wide and idempotent: the function types belong to the shared
// nanobind runtime, so the first call adds the getters and later calls (other
// modules, a module loaded twice) find them there and do nothing.  Call with
// the GIL held; throws nb::python_error on failure.
#pragma once

namespace brivane::bridge {

void install_signature_support();

}  // namespace brivane::bridge
