// Record classes and enumerations made by the host.
//
// Record classes are the host's dataclasses, created when a module loads; the
// instances hold exactly the Python objects they are given.  Their methods
// written in C++ are made by the call layer (bridge/call.h: make_method,
// make_classmethod).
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
struct RecordField {
    const char* name;
    PyObject* annotation;
    PyObject* dflt = nullptr;
    PyObject* factory = nullptr;
};

// dataclasses.make_dataclass(name, fields, namespace=ns, module=module).
nb::object make_record_class(const char* name, const std::vector<RecordField>& fields, nb::dict ns,
                             nb::handle module_name);

// A str-valued enumeration: enum.Enum(name, members, type=str, module=module);
// every member equals its value text.
nb::object make_str_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                         nb::handle module_name);

// A plain enumeration: enum.Enum(name, members, module=module); a member
// equals only itself, never its value.  `doc` becomes the class's __doc__.
nb::object make_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                     nb::handle module_name, const char* doc);

// Descriptors for class namespaces: a callable bound like a method (the
// instance becomes the first positional argument), like a class method, or a
// read-only property.
nb::object as_method(nb::object fn);
nb::object as_classmethod(nb::object fn);
nb::object as_property(nb::object getter);

}  // namespace brivane::bridge
