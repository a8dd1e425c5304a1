// Operations an object calls on itself (or on a component), honouring
// replacements.
//
// A class of this package calls its own operations, and its components', the
// way a Python class would: through the object.  A replacement made on the
// instance, on the class (or a base) or in a subclass is what runs, with the
// same arguments in the same order.  The direct C++ call is a fast path, taken
// only when nothing was replaced.  One rule decides it, for every module:
//
//   the object's class is ours or a subclass of it, the attribute its class
//   finds for NAME (the MRO lookup) is the very object our class defined, and
//   the instance's own __dict__ does not hold NAME.
//
// The decision about the class is kept per operation with the class's version
// tag (which the host changes whenever the class or a base is modified), so
// a call costs a pointer and a tag comparison, plus a dict lookup only when
// the instance has a non-empty __dict__.
//
//   br::OwnOp k_save{"_save_agent_data"};   // one static per operation
//   k_save.record(cls);                      // after the class's methods exist
//   nb::object r = br::call_own(k_save, self, [&] { return save(...); }, agent_id, data);
//
// Under BRIVANE_PLAIN=1 (bridge/fast_path.h) every operation counts as
// replaced.  Every OwnOp counts the calls that took its fast path; the test-only module
// reads the counts (`own_fast_counts`) from the interpreter's dict.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/fast_path.h"
#include "bridge/internals.h"

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace brivane::bridge {

namespace nb = nanobind;

class OwnOp {
public:
    explicit OwnOp(const char* name) : text_(name) {}
    OwnOp(const OwnOp&) = delete;
    OwnOp& operator=(const OwnOp&) = delete;

    // Records what `cls` defines as NAME (found through its MRO) as our own
    // operation; `cls` is the class our fast path serves.  The first record wins.
    void record(nb::handle cls);
    // The rule above, for `obj`.
    bool reached_by(nb::handle obj) {
        if (plain_only()) return false;
        PyTypeObject* tp = Py_TYPE(obj.ptr());
        if (tp != type_ || tag_ == 0 || internals::version_tag(tp) != tag_) decide(tp);
        if (!ok_) return false;
        if (internals::has_instance_dict(tp) && !instance_clear(obj.ptr())) return false;
        ++fast_;
        return true;
    }
    // The rule for a call made through a class (`Cls.NAME(...)`): `cls` finds our own NAME.
    bool reached_by_type(nb::handle cls) {
        if (plain_only()) return false;
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (tp != type_ || tag_ == 0 || internals::version_tag(tp) != tag_) decide(tp);
        if (!ok_) return false;
        ++fast_;
        return true;
    }
    // NAME, interned (valid once recorded).
    nb::handle name() const { return name_; }
    const char* text() const { return text_; }

private:
    void decide(PyTypeObject* tp);
    bool instance_clear(PyObject* obj) const;

    const char* text_;
    PyObject* name_ = nullptr;   // interned, kept for the process
    PyObject* cls_ = nullptr;    // our class
    PyObject* own_ = nullptr;    // what our class defines as NAME, kept for the process
    PyTypeObject* type_ = nullptr;  // the class last decided...
    unsigned int tag_ = 0;          // ...at this version tag (0: not kept)
    bool ok_ = false;
    unsigned long long fast_ = 0;   // calls that took the fast path
};

// The rule for several operations at once: a fast path that also stands for
// the operations it would call (the load and save an add goes through) is
// taken only when every one of them is reached by `obj`.
template <class... More>
bool reached_by_all(nb::handle obj, OwnOp& first, More&... more) {
    return first.reached_by(obj) && (more.reached_by(obj) && ...);
}

// The operation NAME of `obj` with `args`: `fast()` when the rule says nothing
// was replaced, else the host's call `obj.NAME(*args)`.  `uses` names the
// operations the fast path stands for besides NAME (each must be reached too);
// a fast path that returns nothing answers None.
template <class Fast, class... A>
nb::object call_own(OwnOp& op, std::initializer_list<OwnOp*> uses, nb::handle obj, Fast&& fast, A&&... args) {
    bool own = op.reached_by(obj);
    for (auto it = uses.begin(); own && it != uses.end(); ++it) own = (*it)->reached_by(obj);
    if (own) {
        if constexpr (std::is_void_v<decltype(fast())>) {
            fast();
            return nb::none();
        } else {
            return nb::object(fast());
        }
    }
    return obj.attr(op.name())(std::forward<A>(args)...);
}
template <class Fast, class... A>
nb::object call_own(OwnOp& op, nb::handle obj, Fast&& fast, A&&... args) {
    return call_own(op, {}, obj, std::forward<Fast>(fast), std::forward<A>(args)...);
}

}  // namespace brivane::bridge
