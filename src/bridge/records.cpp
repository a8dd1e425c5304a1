/*
 * Builds dataclasses, enumerations and class-namespace descriptors by calling the host's own
 * factories, so the results are ordinary Python objects. Each function returns a new owned
 * reference, and a failure in the host leaves as nb::python_error.
 */
#include "bridge/records.h"


namespace brivane::bridge {

using namespace nb::literals;

nb::object make_record_class(const char* name, const std::vector<RecordField>& fields, nb::dict ns,
                             nb::handle module_name) {
    nb::module_ dc = nb::module_::import_("dataclasses");
    nb::object make_field = dc.attr("field");
    nb::list field_tuples;  // (name, annotation[, default]) as make_dataclass takes them
    // Field order matters: make_dataclass rejects a required field that follows one with a
    // default.
    for (const RecordField& f : fields) {
        nb::handle ann(f.annotation);
        // A factory wins when both are set. The test is for a null pointer, so a `dflt` of Py_None
        // still gives the field a default of None.
        if (f.factory)
            field_tuples.append(nb::make_tuple(f.name, ann, make_field("default_factory"_a = nb::handle(f.factory))));
        else if (f.dflt)
            field_tuples.append(nb::make_tuple(f.name, ann, nb::handle(f.dflt)));
        else
            field_tuples.append(nb::make_tuple(f.name, ann));
    }
    return dc.attr("make_dataclass")(name, field_tuples, "namespace"_a = ns, "module"_a = module_name);
}

nb::object make_str_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                         nb::handle module_name) {
    nb::list items;
    // Two names with one value make the second an alias: {"A", "x"}, {"B", "x"} gives a single
    // member A, also reachable as B.
    for (const auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object Enum = nb::module_::import_("enum").attr("Enum");
    nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return Enum(name, items, "type"_a = str_type, "module"_a = module_name);
}

nb::object make_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                     nb::handle module_name, const char* doc) {
    nb::list items;
    for (const auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object Enum = nb::module_::import_("enum").attr("Enum");
    nb::object cls = Enum(name, items, "module"_a = module_name);
    // Set afterwards because the call form of Enum takes no docstring.
    cls.attr("__doc__") = nb::str(doc);
    return cls;
}

nb::object as_method(nb::object fn) {
    // The wrapper supplies the binding that a builtin function lacks, and holds its own reference
    // to `fn`.
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object as_classmethod(nb::object fn) {
    PyObject* m = PyClassMethod_New(fn.ptr());
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object as_property(nb::object getter) {
    nb::handle prop(reinterpret_cast<PyObject*>(&PyProperty_Type));
    return prop(getter);
}

}  // namespace brivane::bridge
