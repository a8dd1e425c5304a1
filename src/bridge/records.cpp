#include "bridge/records.h"

#include <cstring>
#include <string>

namespace brivane::bridge {

using namespace nb::literals;

nb::object make_record_class(const char* name, const std::vector<FieldSpec>& fields, nb::dict ns,
                             nb::handle module_name) {
    nb::module_ dc = nb::module_::import_("dataclasses");
    nb::object field = dc.attr("field");
    nb::list spec;
    for (const FieldSpec& f : fields) {
        nb::handle ann(f.annotation);
        if (f.factory)
            spec.append(nb::make_tuple(f.name, ann, field("default_factory"_a = nb::handle(f.factory))));
        else if (f.dflt)
            spec.append(nb::make_tuple(f.name, ann, nb::handle(f.dflt)));
        else
            spec.append(nb::make_tuple(f.name, ann));
    }
    return dc.attr("make_dataclass")(name, spec, "namespace"_a = ns, "module"_a = module_name);
}

nb::object make_str_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                         nb::handle module_name) {
    nb::list items;
    for (const auto& [k, v] : members) items.append(nb::make_tuple(k, v));
    nb::object Enum = nb::module_::import_("enum").attr("Enum");
    nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    return Enum(name, items, "type"_a = str_type, "module"_a = module_name);
}

nb::object as_method(nb::object fn) {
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

namespace {

[[noreturn]] void raise_count(const char* fname, bool exact, size_t min, size_t max, size_t found) {
    size_t expected;
    const char* word;
    if (found < min) {
        expected = min;
        word = "at least";
    } else {
        expected = max;
        word = "at most";
    }
    if (exact) word = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname, word,
                 static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", static_cast<Py_ssize_t>(found));
    throw nb::python_error();
}

}  // namespace

void parse_call(const char* fname, const char* const* names, size_t nnames, size_t required, size_t bound,
                nb::handle args, nb::handle kwargs, nb::handle* out) {
    const size_t nmax = nnames;
    const bool exact = required == nmax;
    PyObject* a = args.ptr();
    const size_t npos = static_cast<size_t>(PyTuple_GET_SIZE(a));
    const size_t given = bound + npos;
    if (given > nmax) raise_count(fname, exact, required, nmax, given);
    for (size_t i = 0; i < npos; ++i) out[bound + i] = PyTuple_GET_ITEM(a, i);

    PyObject* kw = kwargs.is_valid() ? kwargs.ptr() : nullptr;
    Py_ssize_t nkw = kw ? PyDict_GET_SIZE(kw) : 0;
    Py_ssize_t used = 0;
    for (size_t i = given; i < nmax; ++i) {
        PyObject* v = nullptr;
        if (nkw) {
            if (PyDict_GetItemStringRef(kw, names[i], &v) < 0) throw nb::python_error();
            if (v) {
                Py_DECREF(v);  // the dict keeps it alive for the call
                ++used;
            }
        }
        if (v)
            out[i] = v;
        else if (i < required)
            raise_count(fname, exact, required, nmax, i);
        else
            out[i] = nb::handle();
    }
    if (used == nkw) return;
    // Some keyword matched no open parameter: name the first such one.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            throw nb::python_error();
        }
        Py_ssize_t klen = 0;
        const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
        if (!k) throw nb::python_error();
        size_t idx = nmax;
        for (size_t i = 0; i < nmax; ++i)
            if (std::strlen(names[i]) == static_cast<size_t>(klen) && std::memcmp(names[i], k, klen) == 0) {
                idx = i;
                break;
            }
        if (idx == nmax) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            throw nb::python_error();
        }
        if (idx < given) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
            throw nb::python_error();
        }
    }
}

}  // namespace brivane::bridge
