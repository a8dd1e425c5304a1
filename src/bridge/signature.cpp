#include "bridge/signature.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <new>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace brivane::bridge {
namespace {

// nanobind writes a stored default as `\N` (the object is defaults[N]) or
// `\=N` (defaults[N] is the text to show) in the signature line.  Both are
// replaced by a name the parser accepts and the reader recognises.
constexpr std::string_view kObjectMarker = "__nb_default_object_";
constexpr std::string_view kTextMarker = "__nb_default_text_";

std::string mark_defaults(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 32);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            size_t j = i + 1;
            bool as_text = j < text.size() && text[j] == '=';
            if (as_text) ++j;
            size_t digits = j;
            while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
            if (digits > j) {
                out += as_text ? kTextMarker : kObjectMarker;
                out.append(text.substr(j, digits - j));
                i = digits - 1;
                continue;
            }
        }
        out += c;
    }
    return out;
}

[[noreturn]] void raise_value_error(const std::string& msg) {
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
}

// Index N when `name` is the marker `prefix` + N.
bool marker_index(std::string_view name, std::string_view prefix, size_t& index) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    size_t n = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    index = n;
    return true;
}

struct Reader {
    nb::module_ ast = nb::module_::import_("ast");
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::str source;
    nb::object defaults;  // tuple, or None when the line holds no markers
    std::string function_name;

    // The text of an annotation as written; a quoted type name is unquoted.
    nb::object annotation(nb::handle node) {
        if (node.is_none()) return parameter.attr("empty");
        if (nb::isinstance(node, ast.attr("Constant")) && nb::isinstance<nb::str>(node.attr("value")))
            return node.attr("value");
        nb::object text = ast.attr("get_source_segment")(source, node);
        return text.is_none() ? ast.attr("unparse")(node) : text;
    }

    // A literal's value, or the message why the text is not one.
    nb::object literal(nb::handle text_or_node, const char* param) {
        try {
            return ast.attr("literal_eval")(text_or_node);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError) && !e.matches(PyExc_TypeError))
                throw;
        }
        nb::object shown = nb::isinstance<nb::str>(text_or_node) ? nb::object(nb::borrow(text_or_node))
                                                                  : ast.attr("unparse")(text_or_node);
        raise_value_error("default of parameter '" + std::string(param) + "' of " + function_name +
                          " is not a literal: " + nb::cast<std::string>(nb::str(shown)));
    }

    nb::object default_value(nb::handle node, const char* param) {
        if (nb::isinstance(node, ast.attr("Name")) && !defaults.is_none()) {
            std::string id = nb::cast<std::string>(node.attr("id"));
            size_t index = 0;
            nb::tuple stored = nb::borrow<nb::tuple>(defaults);
            if (marker_index(id, kObjectMarker, index) && index < stored.size()) return stored[index];
            if (marker_index(id, kTextMarker, index) && index < stored.size()) return literal(stored[index], param);
        }
        return literal(node, param);
    }

    void add(nb::list& params, nb::handle arg, const char* kind, nb::handle default_node) {
        std::string name = nb::cast<std::string>(arg.attr("arg"));
        nb::dict kwargs;
        kwargs["annotation"] = annotation(arg.attr("annotation"));
        if (!default_node.is_none()) kwargs["default"] = default_value(default_node, name.c_str());
        params.append(parameter(name, parameter.attr(kind), **kwargs));
    }

    nb::object signature(nb::handle overload) {
        nb::tuple item = nb::borrow<nb::tuple>(overload);
        std::string text = nb::cast<std::string>(item[0]);
        defaults = item[2];
        std::string line = defaults.is_none() ? text : mark_defaults(text);
        line += ": ...";
        source = nb::str(line.c_str(), line.size());

        nb::object tree;
        try {
            tree = ast.attr("parse")(source);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
            raise_value_error("cannot read the signature " + text);
        }
        nb::list body = nb::borrow<nb::list>(tree.attr("body"));
        if (body.size() != 1 || !nb::isinstance(body[0], ast.attr("FunctionDef")))
            raise_value_error("cannot read the signature " + text);
        nb::object def = body[0];
        function_name = nb::cast<std::string>(def.attr("name"));
        nb::object args = def.attr("args");

        nb::list params;
        // Positional defaults belong to the last positional parameters.
        nb::list positional = nb::borrow<nb::list>(args.attr("posonlyargs"));
        size_t n_posonly = positional.size();
        positional.extend(args.attr("args"));
        nb::list pos_defaults = nb::borrow<nb::list>(args.attr("defaults"));
        size_t first_default = positional.size() - pos_defaults.size();
        for (size_t i = 0; i < positional.size(); ++i) {
            nb::handle d = i >= first_default ? nb::handle(pos_defaults[i - first_default]) : nb::none();
            add(params, positional[i], i < n_posonly ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD", d);
        }
        nb::object vararg = args.attr("vararg");
        if (!vararg.is_none()) add(params, vararg, "VAR_POSITIONAL", nb::none());
        nb::list kwonly = nb::borrow<nb::list>(args.attr("kwonlyargs"));
        nb::list kw_defaults = nb::borrow<nb::list>(args.attr("kw_defaults"));
        for (size_t i = 0; i < kwonly.size(); ++i) add(params, kwonly[i], "KEYWORD_ONLY", kw_defaults[i]);
        nb::object kwarg = args.attr("kwarg");
        if (!kwarg.is_none()) add(params, kwarg, "VAR_KEYWORD", nb::none());

        nb::object returns = def.attr("returns");
        nb::object return_annotation =
            returns.is_none() ? inspect.attr("Signature").attr("empty") : annotation(returns);
        return inspect.attr("Signature")(params, nb::arg("return_annotation") = return_annotation);
    }
};

// The signature of a plain function or method: that of its first overload.
nb::object function_signature(nb::handle func) {
    nb::tuple overloads = nb::borrow<nb::tuple>(func.attr("__nb_signature__"));
    if (overloads.size() == 0) return nb::none();
    Reader reader;
    return reader.signature(overloads[0]);
}

// A bound method takes its function's parameters after the first (`self`).
nb::object bound_signature(nb::handle method) {
    nb::object sig = function_signature(method.attr("__func__"));
    if (sig.is_none()) return sig;
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::list params = nb::list(sig.attr("parameters").attr("values")());
    if (params.size() == 0) raise_value_error("a bound method needs a first parameter");
    nb::object kind = params[0].attr("kind");
    if (kind.equal(parameter.attr("VAR_POSITIONAL"))) return sig;  // `self` is the first of *args
    if (!kind.equal(parameter.attr("POSITIONAL_ONLY")) && !kind.equal(parameter.attr("POSITIONAL_OR_KEYWORD")))
        raise_value_error("a bound method's first parameter must be positional");
    nb::list rest;
    for (size_t i = 1; i < params.size(); ++i) rest.append(params[i]);
    return sig.attr("replace")(nb::arg("parameters") = rest);
}

template <class Build>
PyObject* guarded(Build&& build) noexcept {
    try {
        return build().release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* get_function_signature(PyObject* self, void*) {
    return guarded([&] { return function_signature(self); });
}

PyObject* get_bound_signature(PyObject* self, void*) {
    return guarded([&] { return bound_signature(self); });
}

// Descriptors keep a pointer to their definition: these live as long as the
// process (extension modules are never unloaded).
PyGetSetDef function_getset = {"__signature__", get_function_signature, nullptr,
                               "inspect.Signature of the first overload.", nullptr};
PyGetSetDef bound_getset = {"__signature__", get_bound_signature, nullptr,
                            "inspect.Signature of the function without its first parameter.", nullptr};

// A plain function and a bound method do not bind again: reading one through
// a class or an instance gives the object itself.  Saying so with `__get__`
// (as the host's own bound methods do) makes inspect.isroutine() true for
// them, so help() documents them as callables with their signature instead of
// as data.  The type keeps no descriptor slot: attribute lookup is unchanged.
PyObject* same_object(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "__get__ expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    return Py_NewRef(self);
}

PyMethodDef same_object_def = {"__get__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(same_object)),
                               METH_FASTCALL,
                               "__get__($self, instance, owner=None, /)\n--\n\n"
                               "Return the object itself: it does not bind to the instance."};

// help() heads a routine's text with its signature (from __signature__), then
// prints its __doc__, which nanobind begins with the same signature: each
// would show twice.  For a function of one overload __doc__ is therefore its
// docstring alone (None without one); one of several overloads keeps
// nanobind's text, the only place its other signatures appear.  A bound
// method answers with its function's.  The types' `__doc__` getters are
// replaced (nanobind's own is kept for the overloaded case), and so is their
// attribute lookup for that one name: nanobind answers `__doc__` there
// itself, bypassing the type's getter.
PyObject* function_doc_runtime = nullptr;  // nanobind's `__doc__` getters
PyObject* method_doc_runtime = nullptr;
getattrofunc function_lookup = nullptr;    // nanobind's attribute lookups
getattrofunc method_lookup = nullptr;
getattrofunc bound_lookup = nullptr;

template <PyObject** Runtime>
PyObject* get_function_doc(PyObject* self, void*) {
    return guarded([&] {
        nb::object overloads = nb::steal(PyObject_GenericGetAttr(self, nb::str("__nb_signature__").ptr()));
        if (!overloads.is_valid()) throw nb::python_error();
        if (nb::len(overloads) == 1) return nb::object(overloads[0][1]);
        nb::object rendered = nb::steal(Py_TYPE(*Runtime)->tp_descr_get(*Runtime, self, (PyObject*)Py_TYPE(self)));
        if (!rendered.is_valid()) throw nb::python_error();
        return rendered;
    });
}

PyObject* get_bound_doc(PyObject* self, void*) {
    return guarded([&] { return nb::object(nb::borrow(self).attr("__func__").attr("__doc__")); });
}

bool names_doc(PyObject* name) { return PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "__doc__"); }

template <getattrofunc* Runtime>
PyObject* lookup(PyObject* self, PyObject* name) {
    if (names_doc(name)) return PyObject_GenericGetAttr(self, name);
    return (*Runtime)(self, name);
}

PyGetSetDef function_doc_getset = {"__doc__", get_function_doc<&function_doc_runtime>, nullptr,
                                   "The docstring; with several overloads, every signature and docstring.", nullptr};
PyGetSetDef method_doc_getset = {"__doc__", get_function_doc<&method_doc_runtime>, nullptr,
                                 "The docstring; with several overloads, every signature and docstring.", nullptr};
PyGetSetDef bound_doc_getset = {"__doc__", get_bound_doc, nullptr, "The function's docstring.", nullptr};

// Puts a `__doc__` getter into a type's namespace in place of what is there,
// which it returns, and wraps the type's attribute lookup.
PyObject* replace_doc(PyTypeObject* type, PyGetSetDef* def, getattrofunc wrapper, getattrofunc* runtime) {
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (!dict.is_valid()) throw nb::python_error();
    PyObject* old = PyDict_GetItemString(dict.ptr(), "__doc__");  // borrowed
    if (!old || !Py_TYPE(old)->tp_descr_get) old = nullptr;
    nb::object descr = nb::steal(PyDescr_NewGetSet(type, def));
    if (!descr.is_valid()) throw nb::python_error();
    Py_XINCREF(old);  // kept for the life of the process
    if (PyDict_SetItemString(dict.ptr(), "__doc__", descr.ptr()) < 0) throw nb::python_error();
    *runtime = type->tp_getattro;
    if (!*runtime) raise_value_error("nanobind's function types are expected to look attributes up");
    type->tp_getattro = wrapper;
    PyType_Modified(type);
    return old;
}

// nanobind's function types are immutable to attribute assignment; a getter is
// added to the type's namespace directly and the type's caches are reset, as
// the host requires after any such change.
template <class Def, class Make>
void add_descriptor(PyTypeObject* type, const char* name, Def* def, Make make) {
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (!dict.is_valid()) throw nb::python_error();
    int have = PyDict_Contains(dict.ptr(), nb::str(name).ptr());
    if (have < 0) throw nb::python_error();
    if (have) return;
    nb::object descr = nb::steal(make(type, def));
    if (!descr.is_valid()) throw nb::python_error();
    if (PyDict_SetItemString(dict.ptr(), name, descr.ptr()) < 0) throw nb::python_error();
    PyType_Modified(type);
}

void add_getter(PyTypeObject* type, PyGetSetDef* def) { add_descriptor(type, def->name, def, PyDescr_NewGetSet); }
void add_method(PyTypeObject* type, PyMethodDef* def) { add_descriptor(type, def->ml_name, def, PyDescr_NewMethod); }

}  // namespace

void install_signature_support() {
    // The runtime's types, taken from throwaway functions of each form.
    nb::object func = nb::cpp_function([] {});
    nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
    descrgetfunc bind = Py_TYPE(method.ptr())->tp_descr_get;
    if (!bind) raise_value_error("nanobind methods are expected to bind");
    nb::object bound = nb::steal(bind(method.ptr(), Py_None, nullptr));
    if (!bound.is_valid()) throw nb::python_error();

    // The first call (the getters are not there yet) also replaces `__doc__`.
    PyTypeObject* func_type = Py_TYPE(func.ptr());
    PyTypeObject* method_type = Py_TYPE(method.ptr());
    PyTypeObject* bound_type = Py_TYPE(bound.ptr());
    nb::object dict = nb::steal(PyType_GetDict(method_type));
    if (!dict.is_valid()) throw nb::python_error();
    int installed = PyDict_Contains(dict.ptr(), nb::str("__signature__").ptr());
    if (installed < 0) throw nb::python_error();
    if (!installed) {
        function_doc_runtime = replace_doc(func_type, &function_doc_getset, lookup<&function_lookup>, &function_lookup);
        method_doc_runtime = replace_doc(method_type, &method_doc_getset, lookup<&method_lookup>, &method_lookup);
        if (!function_doc_runtime || !method_doc_runtime) raise_value_error("nanobind functions are expected to have a __doc__ getter");
        replace_doc(bound_type, &bound_doc_getset, lookup<&bound_lookup>, &bound_lookup);
    }

    add_getter(Py_TYPE(func.ptr()), &function_getset);
    add_getter(Py_TYPE(method.ptr()), &function_getset);
    add_getter(Py_TYPE(bound.ptr()), &bound_getset);
    add_method(Py_TYPE(func.ptr()), &same_object_def);
    add_method(Py_TYPE(bound.ptr()), &same_object_def);
}

}  // namespace brivane::bridge
