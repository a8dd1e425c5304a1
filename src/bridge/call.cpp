#include "bridge/call.h"

#include <cstring>
#include <memory>

#include "bridge/errors.h"
#include "bridge/py.h"

namespace brivane::bridge {

namespace {

struct Keyword {
    PyObject* key;
    PyObject* value;
};

[[noreturn]] void raise_counted(const CallShape& s, size_t found) {
    const bool exact = s.required == s.count;
    size_t expected = found < s.required ? s.required : s.count;
    const char* word = exact ? "exactly" : found < s.required ? "at least" : "at most";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.fname, word,
                 static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", static_cast<Py_ssize_t>(found));
    throw nb::python_error();
}

[[noreturn]] void raise_too_many(const CallShape& s, size_t given) {
    if (s.style == CallStyle::counted) raise_counted(s, given);
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zd argument%s (%zd given)", s.fname,
                 s.required == s.count ? "exactly" : "at most", static_cast<Py_ssize_t>(s.count),
                 s.count == 1 ? "" : "s", static_cast<Py_ssize_t>(given));
    throw nb::python_error();
}

size_t index_of(const CallShape& s, PyObject* key) {
    for (size_t i = 0; i < s.count; ++i)
        if (PyUnicode_CompareWithASCIIString(key, s.names[i]) == 0) return i;
    return s.count;
}

// Both conventions end here.  Counted wording: a wrong count first, then a
// missing argument, then the first keyword that matched no open parameter.
// Builtin wording: a wrong count, then each keyword in order, then a missing one.
void parse(const CallShape& s, PyObject* const* pos, size_t npos, const Keyword* kws, size_t nkw,
           nb::handle* out) {
    const size_t given = s.bound + npos;
    if (given > s.count) raise_too_many(s, given);
    for (size_t i = 0; i < npos; ++i) out[s.bound + i] = pos[i];
    for (size_t i = given; i < s.count; ++i) out[i] = nb::handle();

    PyObject* bad_key = nullptr;  // counted wording: the first keyword error, raised last
    const char* bad_kind = nullptr;
    for (size_t k = 0; k < nkw; ++k) {
        PyObject* key = kws[k].key;
        const char* kind = nullptr;
        size_t idx = s.count;
        if (!PyUnicode_Check(key)) {
            kind = "keywords";
        } else {
            idx = index_of(s, key);
            if (idx == s.count) kind = "unexpected";
            else if (idx < given || out[idx].is_valid()) kind = "multiple";
        }
        if (!kind) {
            out[idx] = kws[k].value;
            continue;
        }
        if (s.style == CallStyle::builtin) {
            if (kind[0] == 'm')
                PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", s.fname,
                             s.names[idx], static_cast<Py_ssize_t>(idx + 1));
            else if (kind[0] == 'u')
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.fname, key);
            else
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.fname);
            throw nb::python_error();
        }
        if (!bad_key) {
            bad_key = key;
            bad_kind = kind;
        }
    }
    for (size_t i = s.bound; i < s.required; ++i) {
        if (out[i].is_valid()) continue;
        if (s.style == CallStyle::counted) raise_counted(s, i);
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", s.fname, s.names[i],
                     static_cast<Py_ssize_t>(i + 1));
        throw nb::python_error();
    }
    if (!bad_key) return;
    if (bad_kind[0] == 'k')
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.fname);
    else if (bad_kind[0] == 'u')
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.fname, bad_key);
    else
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.fname, bad_key);
    throw nb::python_error();
}

}  // namespace

void parse_args(const CallShape& shape, nb::handle args, nb::handle kwargs, nb::handle* out) {
    PyObject* a = args.ptr();
    const size_t npos = static_cast<size_t>(PyTuple_GET_SIZE(a));
    std::vector<Keyword> kws;
    PyObject* kw = kwargs.is_valid() && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    if (kw) {
        kws.reserve(static_cast<size_t>(PyDict_GET_SIZE(kw)));
        Py_ssize_t at = 0;
        PyObject *key, *value;
        while (PyDict_Next(kw, &at, &key, &value)) kws.push_back({key, value});  // the dict keeps them alive
    }
    parse(shape, npos ? &PyTuple_GET_ITEM(a, 0) : nullptr, npos, kws.data(), kws.size(), out);
}

void parse_fastcall(const CallShape& shape, PyObject* const* args, size_t nargs, PyObject* kwnames,
                    nb::handle* out) {
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    Keyword small[8];
    std::vector<Keyword> big;
    Keyword* kws = small;
    if (nkw > 8) {
        big.resize(nkw);
        kws = big.data();
    }
    for (size_t k = 0; k < nkw; ++k) kws[k] = {PyTuple_GET_ITEM(kwnames, Py_ssize_t(k)), args[nargs + k]};
    parse(shape, args, nargs, kws, nkw, out);
}

void parse_call(const char* fname, const char* const* names, size_t nnames, size_t required, size_t bound,
                nb::handle args, nb::handle kwargs, nb::handle* out) {
    parse_args(CallShape{fname, names, nnames, required, bound, CallStyle::counted}, args, kwargs, out);
}

Param optional_param(const char* name) {
    Param p(name);
    p.has_default = true;  // an empty value: the implementation sees an empty handle
    return p;
}

// ---------------------------------------------------------------- callables

namespace {

constexpr const char* kCapsule = "brivane_mcp.bridge.callable";

enum class Binding { function, method, classmethod, staticmethod };

struct CallableState {
    std::string name, doc;  // doc: "name(params)\n--\n\n" + the docstring
    std::vector<std::string> names;
    std::vector<const char*> name_ptrs;
    std::vector<nb::object> defaults;  // per parameter; empty: none (or an optional_param)
    size_t required = 0;
    CallStyle style = CallStyle::counted;
    CallImpl impl;
    PyMethodDef def{};
};

PyObject* invoke(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    auto* st = static_cast<CallableState*>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!st) return nullptr;
    const size_t n = st->names.size();
    nb::handle small[10];
    std::vector<nb::handle> big;
    nb::handle* vals = small;
    if (n > 10) {
        big.resize(n);
        vals = big.data();
    }
    try {
        CallShape shape{st->name.c_str(), st->name_ptrs.data(), n, st->required, 0, st->style};
        parse_fastcall(shape, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, vals);
        for (size_t i = st->required; i < n; ++i)
            if (!vals[i].is_valid() && st->defaults[i].is_valid()) vals[i] = st->defaults[i];
        return st->impl(vals).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

void destroy(PyObject* capsule) { delete static_cast<CallableState*>(PyCapsule_GetPointer(capsule, kCapsule)); }

nb::object make(nb::handle module_name, Callable&& c, Binding binding) {
    auto st = std::make_unique<CallableState>();
    st->name = c.name;
    st->style = c.style;
    st->impl = std::move(c.impl);
    if (binding == Binding::method) st->names.emplace_back("self");
    if (binding == Binding::classmethod) st->names.emplace_back("cls");
    st->defaults.resize(st->names.size());
    st->required = st->names.size();
    std::string sig = st->name + "(";
    for (size_t i = 0; i < st->names.size(); ++i) sig += (i ? ", " : "") + st->names[i];
    bool seen_default = false;
    for (const Param& p : c.params) {
        if (!st->names.empty()) sig += ", ";
        st->names.emplace_back(p.name);
        st->defaults.push_back(p.value);
        sig += p.name;
        if (p.has_default) {
            seen_default = true;
            sig += "=";
            sig += p.value.is_valid() ? std::string(nb::repr(p.value).c_str()) : std::string("None");
        } else {
            if (seen_default) throw std::logic_error("a required parameter follows one with a default");
            st->required = st->names.size();
        }
    }
    sig += ")\n--\n\n";
    st->doc = sig + c.doc;
    for (const std::string& s : st->names) st->name_ptrs.push_back(s.c_str());
    st->def.ml_name = st->name.c_str();
    st->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(invoke));
    st->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    st->def.ml_doc = st->doc.c_str();
    CallableState* raw = st.get();
    nb::object capsule = owned(PyCapsule_New(raw, kCapsule, destroy));
    st.release();
    nb::object fn = owned(PyCMethod_New(&raw->def, capsule.ptr(), module_name.ptr(), nullptr));
    switch (binding) {
        case Binding::method: return owned(PyInstanceMethod_New(fn.ptr()));  // binds like a function in a class body
        case Binding::classmethod: return owned(PyClassMethod_New(fn.ptr()));
        case Binding::staticmethod: return owned(PyStaticMethod_New(fn.ptr()));
        default: return fn;
    }
}

}  // namespace

void def_function(nb::module_& m, Callable c) {
    const char* name = c.name;
    m.attr(name) = make(m.attr("__name__"), std::move(c), Binding::function);
}
void def_method(nb::handle cls, Callable c) {
    const char* name = c.name;
    cls.attr(name) = make(cls.attr("__module__"), std::move(c), Binding::method);
}
void def_classmethod(nb::handle cls, Callable c) {
    const char* name = c.name;
    cls.attr(name) = make(cls.attr("__module__"), std::move(c), Binding::classmethod);
}
void def_staticmethod(nb::handle cls, Callable c) {
    const char* name = c.name;
    cls.attr(name) = make(cls.attr("__module__"), std::move(c), Binding::staticmethod);
}
nb::object make_method(nb::handle module_name, Callable c) { return make(module_name, std::move(c), Binding::method); }
nb::object make_classmethod(nb::handle module_name, Callable c) {
    return make(module_name, std::move(c), Binding::classmethod);
}

void set_constructor_signature(nb::handle cls, std::initializer_list<Param> params) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list list;
    for (const Param& p : params) {
        if (p.has_default)
            list.append(parameter(p.name, kind, nb::arg("default") = p.value.is_valid() ? p.value : nb::none()));
        else
            list.append(parameter(p.name, kind));
    }
    cls.attr("__signature__") = inspect.attr("Signature")(list);
}

}  // namespace brivane::bridge
