// The process-wide store: get_yarbow and reset_yarbow.
//
// The slot `_yarbow_singleton` and the lock `_yarbow_lock` (a host
// threading.Lock: waiting for it releases the GIL) live in the module's
// globals, so a module loaded under a second name has its own.  The fast path
// reads the slot without the lock; a read or write of a module global is one
// atomic step under the GIL, so a reader never sees a half-made store.
//
// Lock order: `_yarbow_lock` is held while the store is constructed, which may
// take the embedding module's lock to create the shared client; nothing takes
// them the other way round.
#include "yarbow.h"

#include "bridge/args.h"

namespace brivane::yarbow {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

constexpr const char* kSlot = "_yarbow_singleton";
constexpr const char* kLock = "_yarbow_lock";

nb::object global(nb::handle g, const char* name) {
    PyObject* v = nullptr;
    int r = PyDict_GetItemStringRef(g.ptr(), name, &v);
    if (r < 0) throw nb::python_error();
    if (r == 0) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::steal(v);
}

void set_global(nb::handle g, const char* name, nb::handle v) {
    if (PyDict_SetItemString(g.ptr(), name, v.ptr()) < 0) throw nb::python_error();
}

// Holds a host lock; acquire() releases the GIL while it waits.
class Held {
public:
    explicit Held(nb::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~Held() {
        try {
            lock_.attr("release")();
        } catch (...) {
        }
    }

private:
    nb::object lock_;
};

}  // namespace

void bind_shared(nb::module_& m) {
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    m.attr(kSlot) = nb::none();
    m.attr(kLock) = nb::module_::import_("threading").attr("Lock")();
    m.def(
        "get_yarbow",
        [g](nb::handle root_path) {
            br::arg_str(root_path, "root_path");
            nb::object cur = global(g, kSlot);
            if (!cur.is_none()) return cur;
            Held held(global(g, kLock));
            cur = global(g, kSlot);
            if (cur.is_none()) {
                cur = global(g, "LocalYarbow")("root_path"_a = root_path);
                set_global(g, kSlot, cur);
            }
            return cur;
        },
        "root_path"_a.none() = "./.kelmora_data",
        nb::sig("def get_yarbow(root_path: str = './.kelmora_data') -> LocalYarbow"),
        "The shared memory vector store, created on first use.");
    m.def(
        "reset_yarbow",
        [g]() {
            Held held(global(g, kLock));
            set_global(g, kSlot, nb::none());
        },
        nb::sig("def reset_yarbow() -> None"), "Drop the shared memory vector store.");
}

}  // namespace brivane::yarbow
