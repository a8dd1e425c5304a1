/*
 * Matches the arguments of a Python call to a fixed list of parameter names, and builds Python
 * callables on top of that matching. make() turns a Callable into a CallableState and wraps it in
 * a MethodObject. A call then runs through method_call and call_state, which parses into an array
 * of slots, fills in defaults and runs the implementation. Slots hold borrowed handles, so the
 * caller's arguments and the state must outlive the call. Errors travel as C++ exceptions inside
 * and become Python errors at the edge to the interpreter.
 */
#include "bridge/call.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "bridge/errors.h"
#include "bridge/py.h"

namespace brivane::bridge {

namespace {

// Both pointers are borrowed: the caller's dict, or its argument array and name tuple, must stay
// alive while parse runs.
struct Keyword {
    PyObject* key;
    PyObject* value;
};

// Picks the wording from the shape. With 2 required of 3, found 1 gives "at least 2" and found 4
// gives "at most 3"; with 2 of 2 both cases say "exactly 2". The plural "s" is dropped when the
// expected count is 1.
[[noreturn]] void raise_counted(const CallShape& s, size_t found) {
    const bool exact = s.required == s.count;
    size_t expected = found < s.required ? s.required : s.count;
    const char* word = exact ? "exactly" : found < s.required ? "at least" : "at most";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.fname, word,
                 static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", static_cast<Py_ssize_t>(found));
    throw nb::python_error();
}

// Reached only when given is above count, so the builtin wording needs no "at least" case. given
// includes the bound parameters.
[[noreturn]] void raise_too_many(const CallShape& s, size_t given) {
    if (s.style == CallStyle::counted) raise_counted(s, given);
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zd argument%s (%zd given)", s.fname,
                 s.required == s.count ? "exactly" : "at most", static_cast<Py_ssize_t>(s.count),
                 s.count == 1 ? "" : "s", static_cast<Py_ssize_t>(given));
    throw nb::python_error();
}

// Returns s.count when no name matches, so callers must test for that before using the result as
// an index.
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
    // Slots below given are taken: bound ones by the caller, the next ones by position. With bound
    // 1 and two positional arguments, slots 1 and 2 are filled here and keywords may fill slot 3
    // onward.
    const size_t given = s.bound + npos;
    if (given > s.count) raise_too_many(s, given);
    for (size_t i = 0; i < npos; ++i) out[s.bound + i] = pos[i];
    // Later steps read an empty handle as "not given", so leftovers in the caller's array must be
    // cleared first. Slots below bound are left alone.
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
            // The idx < given test covers bound slots too, whose contents are never read here. The
            // validity test catches a slot that an earlier keyword filled.
            if (idx == s.count) kind = "unexpected";
            else if (idx < given || out[idx].is_valid()) kind = "multiple";
        }
        if (!kind) {
            out[idx] = kws[k].value;
            continue;
        }
        if (s.style == CallStyle::builtin) {
            // kind is told apart by its first letter: m for multiple, u for unexpected, k for
            // keywords. A new kind needs a letter of its own.
            if (kind[0] == 'm')
                PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", s.fname,
                             s.names[idx], static_cast<Py_ssize_t>(idx + 1));
            else if (kind[0] == 'u')
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.fname, key);
            else
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.fname);
            throw nb::python_error();
        }
        // The loop goes on after an error so that later keywords still fill their slots. Otherwise
        // the check below would report an argument as missing although it was given.
        if (!bad_key) {
            bad_key = key;
            bad_kind = kind;
        }
    }
    // The counted wording reports the index of the first gap, not the number of arguments passed.
    // For f(a, b) called as f(b=1) the gap is slot 0, so the message says "exactly 2 positional
    // arguments (0 given)".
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

// args must be a tuple and kwargs a dict, None or empty, since the size and item macros do not
// check the type. The tuple's items lie side by side in memory, so parse can read them as a plain
// array.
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
    // kwnames holds only the names; their values follow the positional arguments in args. With
    // nargs 2, the value of the first keyword is args[2].
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    Keyword small[8] = {};
    std::vector<Keyword> big;
    Keyword* kws = small;
    // Up to 8 keywords stay in the stack array, so common calls avoid a heap allocation.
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

enum class Binding { function, method, classmethod, staticmethod };

// Everything one callable needs, kept for as long as its MethodObject lives. names, annotations
// and defaults run in parallel and include the instance or class, so index i means the same
// parameter in each.
struct CallableState {
    std::string name, doc;  // doc: "name(params)\n--\n\n" + the docstring (the text signature first)
    std::string returns;    // the return annotation as written, or empty
    std::vector<std::string> names;
    std::vector<std::string> annotations;  // per parameter, as written; empty: none
    // Points into the strings of names, so names must not change once this is filled.
    std::vector<const char*> name_ptrs;
    std::vector<nb::object> defaults;  // per parameter; empty: none (or an optional_param)
    size_t required = 0;
    CallStyle style = CallStyle::counted;
    CallImpl impl;
};

// Runs one call from start to end. It returns a new reference, or null with a Python error set, as
// the interpreter expects.
PyObject* call_state(CallableState* st, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const size_t n = st->names.size();
    nb::handle small[10];
    std::vector<nb::handle> big;
    nb::handle* vals = small;
    if (n > 10) {
        big.resize(n);
        vals = big.data();
    }
    // The caller is C code of the interpreter, which a C++ exception must not cross, so each one
    // is turned into a Python error here.
    try {
        // bound is 0 because the instance or class arrives as an ordinary first argument and fills
        // slot 0.
        CallShape shape{st->name.c_str(), st->name_ptrs.data(), n, st->required, 0, st->style};
        // nargsf may carry a flag bit beside the count, and PyVectorcall_NARGS strips it.
        parse_fastcall(shape, args, static_cast<size_t>(PyVectorcall_NARGS(nargsf)), kwnames, vals);
        // Required slots are known to be filled once parsing succeeds. A default is the one object
        // stored at definition, shared by all calls, so an implementation that changes it changes
        // later calls as well.
        for (size_t i = st->required; i < n; ++i)
            if (!vals[i].is_valid() && st->defaults[i].is_valid()) vals[i] = st->defaults[i];
        return st->impl(vals).release().ptr();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

// inspect.Signature of a callable: every parameter positional-or-keyword, the
// defaults as given (None for an optional parameter), annotations as the
// text written.
nb::object signature_of(const CallableState& st) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list params;
    for (size_t i = 0; i < st.names.size(); ++i) {
        nb::dict kwargs;
        if (!st.annotations[i].empty()) kwargs["annotation"] = nb::str(st.annotations[i].c_str());
        // A parameter that may be left out must show some default, or inspect would present it as
        // required.
        if (i >= st.required) kwargs["default"] = st.defaults[i].is_valid() ? st.defaults[i] : nb::none();
        params.append(parameter(nb::str(st.names[i].c_str()), kind, **kwargs));
    }
    nb::object signature = inspect.attr("Signature");
    if (st.returns.empty()) return signature(params);
    return signature(params, nb::arg("return_annotation") = nb::str(st.returns.c_str()));
}

// "name: annotation" -> name, annotation (both trimmed); a plain name has none.
std::pair<std::string, std::string> split_annotation(std::string_view text, std::string_view mark) {
    auto trim = [](std::string_view v) {
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
        return std::string(v);
    };
    // Splits at the first mark only: "top_k: int" with ":" gives "top_k" and "int". A later mark
    // stays in the annotation.
    size_t at = text.find(mark);
    if (at == std::string_view::npos) return {trim(text), {}};
    return {trim(text.substr(0, at)), trim(text.substr(at + mark.size()))};
}

// --------------------------------------------------------- function objects
//
// Every callable is an object of the call layer's own small type
// (`brivane_mcp.function`) rather than a builtin function: a builtin function
// would carry its state as `__self__`, which help() reads as "a method of a
// PyCapsule instance", and the stub generator cannot render it bound as a
// method.  Like the host's Python functions it binds when read through an
// instance (a bound method; the class gives the object itself), and the
// interpreter calls a method without making the bound method
// (Py_TPFLAGS_METHOD_DESCRIPTOR); class and static methods wrap it in
// classmethod / staticmethod.  It shows `__name__`, `__qualname__`,
// `__module__`, the exact `__doc__`, `__text_signature__` and `__signature__`
// (an inspect.Signature with the annotations as written).

struct MethodObject {
    // The header has to come first, since the interpreter and this code cast between PyObject* and
    // MethodObject*.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Owned by the object. It is a raw pointer because Python allocates the memory and runs no C++
    // constructor or destructor on it; method_dealloc deletes it.
    CallableState* state;
    PyObject* module;     // the module's name
    PyObject* qualname;   // None until the class is known ("Class.name"), else text
    PyObject* signature;  // built on first use
};

PyObject* method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return call_state(reinterpret_cast<MethodObject*>(self)->state, args, static_cast<Py_ssize_t>(nargsf), kwnames);
}

// Deleting the state releases the default values and the implementation. signature can still be
// null here, when it was never read.
void method_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    delete m->state;
    Py_XDECREF(m->module);
    Py_XDECREF(m->qualname);
    Py_XDECREF(m->signature);
    Py_TYPE(self)->tp_free(self);
}

// obj is null when the attribute is read through the class, and the function itself is returned.
// Otherwise the result is a bound method that passes obj as the first argument.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}


// Runs code that may throw on behalf of a C getter, turning an exception into a Python error and a
// null result.
template <class Build>
PyObject* guarded_get(Build&& build) noexcept {
    try {
        return build();
    } catch (...) {
        set_python_error(std::current_exception());
        return nullptr;
    }
}

PyObject* get_name(PyObject* self, void*) {
    return PyUnicode_FromString(reinterpret_cast<MethodObject*>(self)->state->name.c_str());
}
PyObject* get_qualname(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    if (m->qualname != Py_None) return Py_NewRef(m->qualname);
    return get_name(self, nullptr);
}
// Python passes a null value for "del f.__qualname__", so deletion is refused with the same error
// as a value that is not text.
int set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    auto* m = reinterpret_cast<MethodObject*>(self);
    Py_SETREF(m->qualname, Py_NewRef(value));
    return 0;
}
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<MethodObject*>(self)->module); }
PyObject* get_doc(PyObject* self, void*) {
    const std::string& doc = reinterpret_cast<MethodObject*>(self)->state->doc;
    // Cuts off the text signature. For "f(x)\n--\n\nText" the mark is at 4 and is 5 characters
    // long, so the result starts at 9 with "Text".
    size_t at = doc.find("\n--\n\n");
    return PyUnicode_FromString(doc.c_str() + (at == std::string::npos ? 0 : at + 5));
}
PyObject* get_text_signature(PyObject* self, void*) {
    const CallableState* st = reinterpret_cast<MethodObject*>(self)->state;
    // Takes the part from the first parenthesis up to the mark: "(x)" from "f(x)\n--\n\nText".
    // make() writes both into each doc, so both searches succeed.
    size_t open = st->doc.find('('), end = st->doc.find("\n--\n\n");
    return PyUnicode_FromStringAndSize(st->doc.data() + open, static_cast<Py_ssize_t>(end - open));
}
PyObject* get_signature(PyObject* self, void*) {
    auto* m = reinterpret_cast<MethodObject*>(self);
    // The cache is set only after success, so a failed build is tried again at the next read.
    if (!m->signature) {
        PyObject* sig = guarded_get([&] { return signature_of(*m->state).release().ptr(); });
        if (!sig) return nullptr;
        m->signature = sig;
    }
    return Py_NewRef(m->signature);
}
// The class that defines the method sets its qualified name once it exists.
PyObject* set_name_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "__set_name__ expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    // args holds the owning class and the attribute name. The class's qualified name is used so
    // that nested classes give "Outer.Inner.name".
    PyObject* owner_name = PyObject_GetAttrString(args[0], "__qualname__");
    if (!owner_name) return nullptr;
    PyObject* qual = PyUnicode_FromFormat("%U.%U", owner_name, args[1]);
    Py_DECREF(owner_name);
    if (!qual) return nullptr;
    Py_SETREF(reinterpret_cast<MethodObject*>(self)->qualname, qual);
    Py_RETURN_NONE;
}

PyObject* method_repr(PyObject* self) {
    PyObject* name = get_qualname(self, nullptr);
    if (!name) return nullptr;
    PyObject* out = PyUnicode_FromFormat("<function %U>", name);
    Py_DECREF(name);
    return out;
}

// Entries without a setter are read-only from Python; only __qualname__ can be assigned.
PyGetSetDef method_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The hook takes three arguments, unlike a plain PyCFunction. METH_FASTCALL tells the interpreter
// its true form and must stay in step with its signature.
PyMethodDef method_methods[] = {
    {"__set_name__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_name_hook)), METH_FASTCALL,
     "Take the qualified name of the class that defines the method."},
    {nullptr, nullptr, 0, nullptr},
};

// A static type (not a heap type): its `__module__` and `__name__` come from
// tp_name, while the instances' own `__module__` is the getter above.  One per
// extension module (the bridge is linked into each); they behave alike.
PyTypeObject method_type_object = [] {
    PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};  // the host's header of a static type
    PyTypeObject t{};
    t.ob_base = head[0];
    return t;
}();

PyTypeObject* method_type() {
    // The first call fills in the type and readies it, and later calls return the same pointer. If
    // PyType_Ready fails, the exception leaves the static unset and the next call tries again.
    static PyTypeObject* type = [] {
        PyTypeObject* t = &method_type_object;
        t->tp_name = "brivane_mcp.function";
        t->tp_basicsize = sizeof(MethodObject);
        // Instances cannot be created from Python, so the methods here may rely on the fields that
        // make_method_object sets.
        t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                      Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t->tp_dealloc = method_dealloc;
        // Tells the interpreter where each object keeps its call pointer. tp_call goes through the
        // same pointer, so both ways of calling end in method_call.
        t->tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
        t->tp_call = PyVectorcall_Call;
        t->tp_descr_get = method_get;
        t->tp_repr = method_repr;
        t->tp_getset = method_getset;
        t->tp_methods = method_methods;
        if (PyType_Ready(t) < 0) throw nb::python_error();
        return t;  // kept for the life of the process
    }();
    return type;
}

nb::object make_method_object(nb::handle module_name, std::unique_ptr<CallableState> st) {
    PyTypeObject* type = method_type();
    auto* m = PyObject_New(MethodObject, type);
    // st still owns the state if allocation fails, so it is freed on the throw. After this check
    // every field is assigned, because PyObject_New leaves them uninitialized.
    if (!m) throw nb::python_error();
    m->vectorcall = method_call;
    m->state = st.release();
    m->module = Py_NewRef(module_name.ptr());
    m->qualname = Py_NewRef(Py_None);
    m->signature = nullptr;
    return owned(reinterpret_cast<PyObject*>(m));
}

// Builds names, defaults, annotations and the text signature in one pass. For a method "set_head"
// with ref_or_sha and symbolic defaulting to true, the signature is "set_head(self, ref_or_sha,
// symbolic=True)" and required is 2.
nb::object make(nb::handle module_name, Callable&& c, Binding binding) {
    auto st = std::make_unique<CallableState>();
    std::tie(st->name, st->returns) = split_annotation(c.name, "->");
    st->style = c.style;
    st->impl = std::move(c.impl);
    if (binding == Binding::method) st->names.emplace_back("self");
    if (binding == Binding::classmethod) st->names.emplace_back("cls");
    // Gives self or cls an empty default and annotation, which keeps the parallel lists aligned,
    // and counts it as required.
    st->defaults.resize(st->names.size());
    st->annotations.resize(st->names.size());
    st->required = st->names.size();
    std::string sig = st->name + "(";
    for (size_t i = 0; i < st->names.size(); ++i) sig += (i ? ", " : "") + st->names[i];
    bool seen_default = false;
    for (const Param& p : c.params) {
        // Tests names and not the loop position, because self or cls may already stand before the
        // first parameter.
        if (!st->names.empty()) sig += ", ";
        auto [pname, annotation] = split_annotation(p.name, ":");
        st->names.push_back(pname);
        st->annotations.push_back(annotation);
        st->defaults.push_back(p.value);
        sig += pname;
        if (p.has_default) {
            seen_default = true;
            sig += "=";
            // The default's repr is taken once, at definition. An optional parameter shows None
            // although its implementation receives an empty handle.
            sig += p.value.is_valid() ? std::string(nb::repr(p.value).c_str()) : std::string("None");
        } else {
            // required is a single count of leading names, so a required parameter after an
            // optional one could not be expressed.
            if (seen_default) throw std::logic_error("a required parameter follows one with a default");
            st->required = st->names.size();
        }
    }
    sig += ")\n--\n\n";
    st->doc = sig + c.doc;
    // Taken only after the last push_back: growth of the vector may move the strings and leave
    // earlier pointers dangling.
    for (const std::string& s : st->names) st->name_ptrs.push_back(s.c_str());
    nb::object fn = make_method_object(module_name, std::move(st));
    switch (binding) {
        case Binding::classmethod: return owned(PyClassMethod_New(fn.ptr()));
        case Binding::staticmethod: return owned(PyStaticMethod_New(fn.ptr()));
        default: return fn;
    }
}

}  // namespace

void def_function(nb::module_& m, Callable c) {
    // make() strips the return annotation for its own use, so the bare attribute name is worked
    // out here as well: "search -> dict" is stored as "search".
    std::string name = split_annotation(c.name, "->").first;
    m.attr(name.c_str()) = make(m.attr("__name__"), std::move(c), Binding::function);
}
void def_method(nb::handle cls, Callable c) {
    nb::object method = make(cls.attr("__module__"), std::move(c), Binding::method);
    nb::str name = nb::borrow<nb::str>(method.attr("__name__"));
    // Python calls this hook only while it creates a class. Adding to an existing class with
    // setattr does not, so it is called by hand.
    method.attr("__set_name__")(cls, name);  // as a class body would
    nb::setattr(cls, name, method);
}
void def_classmethod(nb::handle cls, Callable c) {
    nb::object method = make(cls.attr("__module__"), std::move(c), Binding::classmethod);
    // The wrapper is what goes on the class, but the name and the hook belong to the function
    // inside it, reached through __func__.
    nb::object fn = method.attr("__func__");
    nb::str name = nb::borrow<nb::str>(fn.attr("__name__"));
    fn.attr("__set_name__")(cls, name);
    nb::setattr(cls, name, method);
}
void def_staticmethod(nb::handle cls, Callable c) {
    nb::object method = make(cls.attr("__module__"), std::move(c), Binding::staticmethod);
    nb::object fn = method.attr("__func__");
    nb::str name = nb::borrow<nb::str>(fn.attr("__name__"));
    fn.attr("__set_name__")(cls, name);
    nb::setattr(cls, name, method);
}
// No hook call is needed here: when a class is created from a namespace holding this object,
// Python calls __set_name__ on it.
nb::object make_method(nb::handle module_name, Callable c) { return make(module_name, std::move(c), Binding::method); }
nb::object make_classmethod(nb::handle module_name, Callable c) {
    return make(module_name, std::move(c), Binding::classmethod);
}

// Affects only what introspection shows; the arguments the constructor accepts are not changed.
// The parameters must be listed with required ones first, as inspect.Signature rejects any other
// order.
void set_constructor_signature(nb::handle cls, std::initializer_list<Param> params) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list list;
    for (const Param& p : params) {
        auto [name, annotation] = split_annotation(p.name, ":");
        nb::dict kwargs;
        if (!annotation.empty()) kwargs["annotation"] = nb::str(annotation.c_str());
        if (p.has_default) kwargs["default"] = p.value.is_valid() ? p.value : nb::none();
        list.append(parameter(nb::str(name.c_str()), kind, **kwargs));
    }
    cls.attr("__signature__") = inspect.attr("Signature")(list);
}

}  // namespace brivane::bridge
