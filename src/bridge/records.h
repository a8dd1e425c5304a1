// Record classes and enumerations made by the host, and the calling
// convention of methods written in C++ for them.
//
// Record classes are the host's dataclasses, created when a module loads; the
// instances hold exactly the Python objects they are given.  Methods written in
// C++ take (*args, **kwargs) and parse them with parse_call, which reports a
// wrong call the way the system's methods do:
//   "get_entry() takes exactly 2 positional arguments (3 given)"
// (counts include the instance or class the method is called on).
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>
#include <vector>

namespace brivane::bridge {

namespace nb = nanobind;

// One field of a record class: name, annotation and default.  `dflt` empty:
// required; `factory` set: the default is a new value from that callable (list,
// dict, a timestamp function) for every record.
// The objects are borrowed for the call of make_record_class.
struct FieldSpec {
    const char* name;
    PyObject* annotation;
    PyObject* dflt = nullptr;
    PyObject* factory = nullptr;
};

// dataclasses.make_dataclass(name, fields, namespace=ns, module=module).
nb::object make_record_class(const char* name, const std::vector<FieldSpec>& fields, nb::dict ns,
                             nb::handle module_name);

// A str-valued enumeration: enum.Enum(name, members, type=str, module=module);
// every member equals its value text.
nb::object make_str_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                         nb::handle module_name);

// Descriptors for class namespaces: a callable bound like a method (the
// instance becomes the first positional argument), like a class method, or a
// read-only property.
nb::object as_method(nb::object fn);
nb::object as_classmethod(nb::object fn);
nb::object as_property(nb::object getter);

// Parse a call against parameter names.  `names` includes the instance or
// class; the first `bound` of them are supplied by the caller (a nanobind
// method's self) and are not taken from `args`.  The first `required` names
// must be given.  On return out[i] is the argument for names[i], or an empty
// handle for an optional parameter that was not given (out[0..bound) untouched).
// Errors: TypeError with the wording above, and "f() got an unexpected keyword
// argument 'x'", "f() got multiple values for keyword argument 'x'".
void parse_call(const char* fname, const char* const* names, size_t nnames, size_t required, size_t bound,
                nb::handle args, nb::handle kwargs, nb::handle* out);
inline void parse_call(const char* fname, std::initializer_list<const char*> names, size_t required, size_t bound,
                       nb::handle args, nb::handle kwargs, nb::handle* out) {
    parse_call(fname, names.begin(), names.size(), required, bound, args, kwargs, out);
}

}  // namespace brivane::bridge
