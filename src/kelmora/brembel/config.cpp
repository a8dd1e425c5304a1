// RetrievalConfig and the process-wide retriever.
//
// RetrievalConfig is the host's dataclass: fields in the table's order with
// their defaults, positional or by name, field-by-field equality, the
// dataclass text form, mutable, nothing checked.
//
// get_retriever keeps the retriever in the module slot `_retriever_singleton`
// under `_retriever_lock` (bridge/slot.h).  Lock order: `_retriever_lock` is
// held while the store is obtained, which may take the vector store's and the
// embedding module's locks; nothing takes them the other way round.
#include "brembel.h"

#include "bridge/py.h"
#include "bridge/records.h"
#include "bridge/slot.h"

namespace brivane::brembel {

namespace br = brivane::bridge;
using namespace nb::literals;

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
    br::ModuleSlot slot(m, "_retriever_singleton", "_retriever_lock");
    m.def(
        "get_retriever",
        [slot](nb::handle yarbow, nb::handle config) {
            return slot.get_or_create([&] {
                nb::handle g = slot.globals();
                // The store first, then the configuration, each used when true.
                nb::object store = br::truthy(yarbow) ? nb::borrow(yarbow) : br::global(g, "get_yarbow")();
                nb::object cfg = br::truthy(config) ? nb::borrow(config) : br::global(g, "RetrievalConfig")();
                return br::global(g, "Brembel")("yarbow"_a = store, "config"_a = cfg);
            });
        },
        "yarbow"_a.none() = nb::none(), "config"_a.none() = nb::none(),
        nb::sig("def get_retriever(yarbow: LocalYarbow | None = None, config: RetrievalConfig | None = None) -> Brembel"),
        "The shared memory retriever, created on first use.");
    m.def("reset_retriever", [slot]() { slot.reset(); }, nb::sig("def reset_retriever() -> None"),
          "Drop the shared memory retriever.");
}

}  // namespace brivane::brembel
