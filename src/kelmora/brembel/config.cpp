// RetrievalConfig and the process-wide retriever.
//
// RetrievalConfig is the host's dataclass: fields in the table's order with
// their defaults, positional or by name, field-by-field equality, the
// dataclass text form, mutable, nothing checked.
//
// get_retriever reads the slot without the lock first (a read of a module
// global is one atomic step under the GIL), then creates the retriever under
// `_retriever_lock` after a second test.  The lock is a host lock, so a
// thread waiting for it releases the GIL.  Lock order: `_retriever_lock` is
// held while the store is obtained, which may take the vector store's and the
// embedding module's locks; nothing takes them the other way round.
#include "brembel.h"

#include "bridge/py.h"
#include "bridge/records.h"

namespace brivane::brembel {

namespace br = brivane::bridge;
using namespace nb::literals;

namespace {

constexpr const char* kSlot = "_retriever_singleton";
constexpr const char* kLock = "_retriever_lock";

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
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    nb::object lock_;
};

}  // namespace

void bind_config(nb::module_& m) {
    PyObject* int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
    PyObject* float_t = reinterpret_cast<PyObject*>(&PyFloat_Type);
    PyObject* bool_t = reinterpret_cast<PyObject*>(&PyBool_Type);
    nb::int_ ten(10), five(5), two(2);
    nb::float_ w_sem(0.6), w_kw(0.4), min_score(0.1);
    nb::dict ns;
    ns["__doc__"] = nb::str("Settings of the memory retriever.");
    m.attr("RetrievalConfig") = br::make_record_class(
        "RetrievalConfig",
        {{"semantic_top_k", int_t, ten.ptr()},
         {"keyword_top_k", int_t, ten.ptr()},
         {"final_top_k", int_t, five.ptr()},
         {"semantic_weight", float_t, w_sem.ptr()},
         {"keyword_weight", float_t, w_kw.ptr()},
         {"enable_query_expansion", bool_t, Py_False},
         {"enable_reflection", bool_t, Py_False},
         {"max_reflection_rounds", int_t, two.ptr()},
         {"min_score_threshold", float_t, min_score.ptr()}},
        ns, m.attr("__name__"));
}

void bind_shared(nb::module_& m) {
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    m.attr(kSlot) = nb::none();
    m.attr(kLock) = nb::module_::import_("threading").attr("Lock")();
    m.def(
        "get_retriever",
        [g](nb::handle yarbow, nb::handle config) {
            nb::object cur = global(g, kSlot);
            if (!cur.is_none()) return cur;
            Held held(global(g, kLock));
            cur = global(g, kSlot);
            if (cur.is_none()) {
                // The store first, then the configuration, each used when true.
                nb::object store = br::truthy(yarbow) ? nb::borrow(yarbow) : global(g, "get_yarbow")();
                nb::object cfg = br::truthy(config) ? nb::borrow(config) : global(g, "RetrievalConfig")();
                cur = global(g, "Brembel")("yarbow"_a = store, "config"_a = cfg);
                set_global(g, kSlot, cur);
            }
            return cur;
        },
        "yarbow"_a.none() = nb::none(), "config"_a.none() = nb::none(),
        nb::sig("def get_retriever(yarbow: LocalYarbow | None = None, config: RetrievalConfig | None = None) -> Brembel"),
        "The shared memory retriever, created on first use.");
    m.def(
        "reset_retriever",
        [g]() {
            Held held(global(g, kLock));
            set_global(g, kSlot, nb::none());
        },
        nb::sig("def reset_retriever() -> None"), "Drop the shared memory retriever.");
}

}  // namespace brivane::brembel
