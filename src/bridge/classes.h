// Classes of a module, defined once per process.
//
// nanobind registers a C++ type once per process.  A module loaded a second
// time under another package name (`brivane_mcp.kelmora.X` and `kelmora.X`)
// must not register it again: it re-exports the class already registered.
//
//   bridge::define_class<Store>(m, "Store", "One-line docstring.", [](auto& cls) {
//       cls.def(...);
//   });
//
// Every class takes instance attributes and weak references, as a class
// written in Python does: a caller may set attributes on an instance or
// replace a method there (unittest.mock.patch.object).
//
// `bind` runs only on the first load; it receives the nb::class_<T, ...>.
// A class that keeps Python objects in C++ fields also passes gc_slots (below).
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/internals.h"

#include <concepts>
#include <type_traits>
#include <utility>

namespace brivane::bridge {

namespace nb = nanobind;

// True (and m.NAME set) when T is already registered by an earlier load.
template <class T>
bool reexport_class(nb::module_& m, const char* name) {
    nb::handle t = nb::type<T>();
    if (!t.is_valid()) return false;
    m.attr(name) = t;
    return true;
}

template <class T, class Bind, class... Extra>
void define_class(nb::module_& m, const char* name, const char* doc, Bind&& bind, const Extra&... extra) {
    if (reexport_class<T>(m, name)) return;
    constexpr bool has_dict = (std::is_same_v<Extra, nb::dynamic_attr> || ...);
    constexpr bool has_weak = (std::is_same_v<Extra, nb::is_weak_referenceable> || ...);
    auto make = [&](const auto&... more) {
        nb::class_<T> cls(m, name, doc, more..., extra...);
        bind(cls);
    };
    if constexpr (has_dict && has_weak) make();
    else if constexpr (has_dict) make(nb::is_weak_referenceable());
    else if constexpr (has_weak) make(nb::dynamic_attr());
    else make(nb::dynamic_attr(), nb::is_weak_referenceable());
}

// ---------------------------------------------------------------- copies
//
// Copy, deep copy and pickling of a plain class, as the host makes them for a
// class written in Python (copy.copy shares the fields, copy.deepcopy copies
// them, pickle stores them): the state is the tuple `fields(T&)` of the C++
// fields and the instance's own attributes (a dict, or None).  `init(T*,
// tuple)` constructs the object in place from such a tuple.
//
//   bridge::def_plain_state(cls, [](Node& n) { return nb::make_tuple(n.key, n.value); },
//                           [](Node* p, const nb::tuple& f) { new (p) Node{f[0], f[1]}; });
nb::object own_attributes(nb::handle self);            // a copy of the instance's dict, or None
void restore_attributes(nb::handle self, nb::handle attrs);

template <class T, class Fields, class Init>
void def_plain_state(nb::class_<T>& cls, Fields fields, Init init) {
    cls.def("__getstate__", [fields](nb::pointer_and_handle<T> self) {
        return nb::make_tuple(fields(*self.p), own_attributes(self.h));
    });
    cls.def("__setstate__", [init](T& place, nb::handle state) {
        if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2 ||
            !PyTuple_Check(PyTuple_GET_ITEM(state.ptr(), 0)))
            throw nb::type_error("the state of a plain object must be a (fields, attributes) tuple");
        init(&place, nb::borrow<nb::tuple>(PyTuple_GET_ITEM(state.ptr(), 0)));
        try {
            restore_attributes(nb::find(&place), PyTuple_GET_ITEM(state.ptr(), 1));
        } catch (...) {
            place.~T();  // never marked ready: nothing else destroys it
            throw;
        }
    });
}

// A class whose C++ side holds no fields (everything in the instance's
// attributes): the state is an empty tuple and the attributes.
template <class T>
void def_plain_state(nb::class_<T>& cls) {
    static_assert(std::is_empty_v<T>, "a class with C++ fields passes them to def_plain_state");
    def_plain_state(cls, [](T&) { return nb::tuple(); }, [](T* p, const nb::tuple&) { new (p) T(); });
}

// The C++ side of `self` for an `__init__` that may run again on a live
// instance, as a Python class's does (its fields are then set again): the
// first run constructs T in place and marks the instance ready.  Such an
// `__init__` takes `self` as an nb::handle, so nanobind does not refuse a
// ready instance.
template <class T>
T& init_again(nb::handle self) {
    if (!nb::isinstance<T>(self)) throw nb::type_error("__init__ needs an instance of its class");
    if (!nb::inst_ready(self)) {
        new (nb::inst_ptr<T>(self)) T();
        nb::inst_mark_ready(self);
    }
    return *nb::inst_ptr<T>(self);
}

// ---------------------------------------------------------------- cyclic GC
//
// A class whose C++ side keeps Python objects takes part in the collector's
// cycle detection through `gc_slots`: `fields(T&, each)` calls `each(f)` for
// every object field f (nb::object or one of its typed forms, inside
// containers too).  Fields that only ever hold text or numbers cannot close a
// cycle and need not be listed.
//
//   auto fields = [](Store& s, auto&& each) { each(s.store); each(s.view); };
//   bridge::define_class<Store>(m, "Store", "...", bind, bridge::gc_slots<Store>(fields));
//
// traverse visits the type (a heap type), the instance dict of a class made
// with nb::dynamic_attr() (nanobind's own traverse, which these slots
// replace, visits it) and every listed field.  clear drops the dict and sets
// each listed nb::object to None (a typed field to a new empty value), so the
// instance stays safe to use and to destroy; `before_clear(T&)` runs first
// for state kept beside the objects.  A field with a `visit_refs(visit,
// arg)` member (references held otherwise than as objects) is visited
// through it and left alone by clear (its owner's before_clear drops it).
// `fields` and `before_clear` must be captureless lambdas.
namespace gc_detail {

// A field that holds references of its own (shared::HeldItems): traverse
// calls its visit_refs, clear leaves it to before_clear.
template <class F>
concept holds_refs = requires(const std::remove_cvref_t<F>& f, visitproc v, void* a) {
    { f.visit_refs(v, a) } -> std::same_as<int>;
};

struct NoClear {
    template <class T>
    void operator()(T&) const {}
};

// The instance dict of the class that installed `traverse` (a Python subclass
// with a dict of its own visits and clears that one itself).
inline PyObject** dict_of(PyObject* self, traverseproc traverse) {
    PyTypeObject* tp = Py_TYPE(self);
    while (tp && tp->tp_traverse != traverse) tp = tp->tp_base;
    return tp ? internals::dict_slot_at(self, tp) : nullptr;
}

template <class T, class Fields, class BeforeClear>
struct Slots {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        if (PyObject** dict = dict_of(self, &traverse)) Py_VISIT(*dict);
        if (!nb::inst_ready(self)) return 0;
        int rc = 0;
        Fields{}(*nb::inst_ptr<T>(self), [&](const auto& o) {
            if (rc != 0) return;
            if constexpr (holds_refs<decltype(o)>)
                rc = o.visit_refs(visit, arg);
            else if (o.ptr())
                rc = visit(o.ptr(), arg);
        });
        return rc;
    }
    static int clear(PyObject* self) {
        if (PyObject** dict = dict_of(self, &traverse)) Py_CLEAR(*dict);
        if (!nb::inst_ready(self)) return 0;
        T& t = *nb::inst_ptr<T>(self);
        BeforeClear{}(t);
        Fields{}(t, [](auto& o) {
            using F = std::remove_cvref_t<decltype(o)>;
            if constexpr (holds_refs<decltype(o)>) {
                return;  // dropped by before_clear with what holds it
            } else {
            F old = std::move(o);  // released after the field is valid again
            if constexpr (std::is_same_v<F, nb::object>)
                o = nb::none();
            else
                o = F();
            }
        });
        return 0;
    }
    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, (void*)&traverse}, {Py_tp_clear, (void*)&clear}, {0, nullptr}};
};

}  // namespace gc_detail

template <class T, class Fields, class BeforeClear = gc_detail::NoClear>
nb::type_slots gc_slots(Fields, BeforeClear = {}) {
    return nb::type_slots(gc_detail::Slots<T, Fields, BeforeClear>::slots);
}

}  // namespace brivane::bridge
