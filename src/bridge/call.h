// The call layer: one parser for both argument conventions, and functions
// and methods defined as the host's own builtin callables.
//
// A callable made here is an object of the call layer's own function type
// (`brivane_mcp.function`, fast-call): it binds like a Python function when
// read through an instance (a method is called without making the bound
// method), class and static methods wrap it in classmethod / staticmethod.
// It carries `__signature__`, so help(), inspect.signature and the type stubs
// show the real parameters, while __doc__ stays exactly the text given:
//
//   bridge::def_method(cls, {"get_head -> str | None", "Return the commit HEAD points to.", {},
//                            [](const nb::handle* a) { return self_of(a[0]).get_head(); }});
//   bridge::def_method(cls, {"set_head -> None", "Point HEAD at a reference or commit.",
//                            {"ref_or_sha: str", {"symbolic: bool", true}}, ...});
//
// A parameter's name may carry its annotation ("top_k: int") and a callable's
// name its return annotation ("search -> dict"), written as in a stub; the
// method's `__signature__` (and so its stub and help()) shows them, the
// messages use the bare names.  Stubs of methods are written by
// src/bridge/stubgen.py, nanobind's stub generator taught this type.
//
// The implementation receives the arguments in parameter order: for a method
// the instance first (unchecked: the implementation tests it), for a class
// method the class.  A parameter with a default receives the default when left
// out; one declared with `optional_param` receives an empty handle.
//
// Wrong calls are reported in one of two wordings, chosen per callable:
//   CallStyle::counted  "f() takes exactly 2 positional arguments (1 given)",
//                       "f() takes at least 2 ...", "f() takes at most 3 ...":
//                       counts include the instance or class; a missing
//                       argument is reported by that count.
//   CallStyle::builtin  "f() takes at most 2 arguments (3 given)",
//                       "f() missing required argument 'x' (pos 1)",
//                       "argument for f() given by name ('x') and position (1)".
// Both report "f() got an unexpected keyword argument 'x'" and (counted)
// "f() got multiple values for keyword argument 'x'".
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace brivane::bridge {

namespace nb = nanobind;

enum class CallStyle { counted, builtin };

// The parameter names of a call and how many of them must be given.
struct CallShape {
    const char* fname;          // the name in messages
    const char* const* names;   // every parameter, the instance or class included
    size_t count;
    size_t required;            // the first `required` names must be given
    size_t bound = 0;           // the first `bound` names are supplied by the caller, not by `args`
    CallStyle style = CallStyle::counted;
};

// Tuple-and-dict convention (a function taking *args, **kwargs): on return
// out[i] is the argument for names[i], or an empty handle for an optional
// parameter not given (out[0..bound) untouched).
void parse_args(const CallShape& shape, nb::handle args, nb::handle kwargs, nb::handle* out);
// Fast-call convention: `nargs` positional arguments, then the values of the
// keyword names in `kwnames` (a tuple or null).
void parse_fastcall(const CallShape& shape, PyObject* const* args, size_t nargs, PyObject* kwnames,
                    nb::handle* out);

// The tuple-and-dict parser in the counted wording.
void parse_call(const char* fname, const char* const* names, size_t nnames, size_t required, size_t bound,
                nb::handle args, nb::handle kwargs, nb::handle* out);
inline void parse_call(const char* fname, std::initializer_list<const char*> names, size_t required, size_t bound,
                       nb::handle args, nb::handle kwargs, nb::handle* out) {
    parse_call(fname, names.begin(), names.size(), required, bound, args, kwargs, out);
}

// A parameter of a callable made by the call layer: a name (required), a name
// and a default value, or (optional_param) a name whose absence the
// implementation sees as an empty handle (its signature shows `=None`).
struct Param {
    Param(const char* n) : name(n) {}
    template <class T>
    Param(const char* n, T&& dflt) : name(n), value(nb::cast(std::forward<T>(dflt))), has_default(true) {}
    const char* name;
    nb::object value;
    bool has_default = false;
};
Param optional_param(const char* name);

using CallImpl = std::function<nb::object(const nb::handle* args)>;

struct Callable {
    const char* name;
    const char* doc;               // one line, or the fixed docstring; never holds a signature
    std::vector<Param> params;     // without the instance or class
    CallImpl impl;
    CallStyle style = CallStyle::counted;
};

// An implementation from a C++ function taking only nb::handle parameters (the
// instance first for a method); a void result returns None, others go through nb::cast.
template <class R, class... Args, size_t... I>
nb::object call_with_handles(R (*fn)(Args...), const nb::handle* a, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        fn(a[I]...);
        return nb::none();
    } else {
        return nb::cast(fn(a[I]...));
    }
}
template <class R, class... Args>
CallImpl forward_handles(R (*fn)(Args...)) {
    return [fn](const nb::handle* a) { return call_with_handles(fn, a, std::index_sequence_for<Args...>{}); };
}

// m.NAME: a module function.
void def_function(nb::module_& m, Callable c);
// cls.NAME: an instance method ("self" first), a class method ("cls" first) or a static method.
void def_method(nb::handle cls, Callable c);
void def_classmethod(nb::handle cls, Callable c);
void def_staticmethod(nb::handle cls, Callable c);
// The method as a plain callable (for a namespace dict before its class exists):
// bound like a function defined in a class body.
nb::object make_method(nb::handle module_name, Callable c);
nb::object make_classmethod(nb::handle module_name, Callable c);

// The parameters a class shows for its constructor (without the instance):
// an inspect.Signature set as the class's __signature__, which
// inspect.signature and help() read.
void set_constructor_signature(nb::handle cls, std::initializer_list<Param> params);

}  // namespace brivane::bridge
