// The class Brembel: constructor, attributes and retrieve; the helpers every
// operation of the module uses.
#include "brembel.h"

#include "bridge/names.h"

#include "bridge/args.h"
#include "bridge/call.h"
#include "bridge/classes.h"
#include "bridge/py.h"

#include <vector>

namespace brivane::brembel {

namespace br = brivane::bridge;
using namespace nb::literals;

// ---------------------------------------------------------------- helpers

namespace {

// Set once, by the load that defined the class; kept for the life of the
// process (never released at exit, after the interpreter is gone).
PyObject* g_module_globals = nullptr;

}  // namespace

const Keys& keys() { return br::names<Keys>(); }

// Valid only once set_module_globals has run; bind_retriever does that while defining the class,
// before an instance can be constructed.
nb::dict module_globals() { return nb::borrow<nb::dict>(g_module_globals); }
void set_module_globals(nb::dict g) {
    // The first caller wins and later calls change nothing. The extra reference keeps the dict
    // alive for constructors that run after the module object is gone.
    if (!g_module_globals) g_module_globals = Py_NewRef(g.ptr());
}


// ---------------------------------------------------------------- retrieve

namespace {

// What the truncating integer conversion accepts (bridge/args.h arg_int_trunc).
bool is_real_number(nb::handle v) {
    PyObject* o = v.ptr();
    // Subclasses count as well, so a bool passes as an int.
    if (PyLong_Check(o) || PyFloat_Check(o)) return true;
    PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
    // The slots are tested one by one because a type can have a number table without any
    // conversion: str has one for its % operator and is refused here.
    return nm && (nm->nb_index || nm->nb_float || nm->nb_int);
}

// The number of results when the caller gives none: config.final_top_k, None
// or an integer unchanged, another number truncated.
nb::object configured_top_k(nb::handle self) {
    const Keys& k = keys();
    nb::object v = br::attr(br::attr(self, k.config), k.final_top_k);
    // None and ints, including int subclasses, return before the conversion, so they keep their
    // type and size.
    if (v.is_none() || PyLong_Check(v.ptr())) return v;
    if (!is_real_number(v)) {
        std::string msg = "Expected int, got " + br::py_type_name(v);
        throw nb::type_error(msg.c_str());
    }
    return br::arg_int_trunc(v, "final_top_k");
}

// Control runs from analysis to depth, hybrid search, optional filter, optional reflection and the
// final cut. The inner steps are called through the instance, so an override replaces its step
// here.
nb::object retrieve(const nb::handle* a) {
    const Keys& k = keys();
    nb::handle self = a[0], agent_id = a[1], query = a[2], memories = a[3], enable_reflection = a[5];
    nb::object top_k = a[4].is_none() ? nb::none() : nb::object(br::arg_int_trunc(a[4], "top_k"));
    br::arg_str(agent_id, "agent_id");
    br::arg_str(query, "query");
    br::arg_list(memories, "memories");
    br::arg_opt_bool(enable_reflection, "enable_reflection");

    // Zero is treated like None: both take the configured number of results.
    if (!br::truthy(top_k)) top_k = configured_top_k(self);
    // An empty memory list returns before the analysis and the store are touched, but after the
    // arguments and the configured count have been checked.
    if (PyList_GET_SIZE(memories.ptr()) == 0) return nb::list();

    nb::object analysis = br::call_method(self, k.m_analyze_query, {query});
    // The search goes deeper than the answer so that filtering has spare hits to drop: with top_k
    // 5 and complexity 0.5 the store is asked for 7.
    nb::object k_dyn = br::call_method(self, k.m_compute_dynamic_k, {analysis, top_k});

    nb::object search = br::attr(br::attr(self, k.yarbow), k.hybrid_search);
    nb::object sw = br::attr(br::attr(self, k.config), k.semantic_weight);
    nb::object kw = br::attr(br::attr(self, k.config), k.keyword_weight);
    nb::object results = br::call_with(search, {},
                                       {{k.agent_id, agent_id},
                                        {k.query, query},
                                        {k.memories, memories},
                                        {k.top_k, k_dyn},
                                        {k.semantic_weight, sw},
                                        {k.keyword_weight, kw}});

    // When the analysis has neither persons nor a time window the filter is skipped, and with it
    // the re-sort, so the store's own order stands.
    if (br::truthy(get_or(analysis, k.persons, nb::none())) || br::truthy(get_or(analysis, k.time_filter, nb::none())))
        results = br::call_method(self, k.m_apply_symbolic_filter, {results, analysis});

    // Only None defers to the configuration; an explicit False switches reflection off even when
    // the configuration enables it.
    nb::object reflect = enable_reflection.is_none() ? br::attr(br::attr(self, k.config), k.enable_reflection)
                                                     : nb::borrow(enable_reflection);
    if (br::truthy(reflect)) {
        Py_ssize_t n = PyObject_Size(results.ptr());
        if (n < 0) throw nb::python_error();
        nb::int_ count(n);
        // Reflection runs only when the hits left after filtering fall short of top_k. The count
        // is compared as a host object because top_k is one.
        int fewer = PyObject_RichCompareBool(count.ptr(), top_k.ptr(), Py_LT);
        if (fewer < 0) throw nb::python_error();
        if (fewer)
            results = br::call_method(self, k.m_retrieve_with_reflection,
                                  {agent_id, query, memories, results, analysis, top_k});
    }

    // This is results[:top_k] in the host's terms. It removes the surplus from the deeper search
    // or from a reflection round that overshot.
    nb::object cut = br::owned(PySlice_New(nullptr, top_k.ptr(), nullptr));
    return br::check_return_list(br::owned(PyObject_GetItem(results.ptr(), cut.ptr())));
}

void init(nb::handle self, nb::handle yarbow, nb::handle config) {
    br::init_again<Brembel>(self);
    nb::dict g = module_globals();
    // The choice goes by truth value, so a store that tests false, such as an empty container
    // type, is replaced by the shared one. The global is looked up at each construction, and only
    // when needed, so a replaced get_yarbow takes effect for later instances.
    nb::object store = br::truthy(yarbow) ? nb::borrow(yarbow) : global(g, "get_yarbow")();
    nb::setattr(self, "yarbow", store);
    nb::object cfg = br::truthy(config) ? nb::borrow(config) : global(g, "RetrievalConfig")();
    nb::setattr(self, "config", cfg);
}

}  // namespace

void bind_retriever(nb::module_& m) {
    nb::dict g = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
    br::define_class<Brembel>(
        m, "Brembel", "Adaptive memory retriever: query analysis, dynamic depth, symbolic filtering and reflection.",
        [&](nb::class_<Brembel>& cls) {
            // This sits inside the class definition callback so that the kept globals belong to
            // the module that defines the class. The dynamic attributes requested below give
            // instances the dict that init writes yarbow and config into; the empty C++ struct has
            // no place for them.
            set_module_globals(g);
            cls.def("__init__", &init, "yarbow"_a.none() = nb::none(), "config"_a.none() = nb::none(),
                    nb::sig("def __init__(self, yarbow: LocalYarbow | None = None, "
                            "config: RetrievalConfig | None = None) -> None"),
                    "Create a retriever over a memory vector store (the shared one when none is given).");
            br::def_method(cls, {"retrieve -> list[dict]", "The best memory entries for a query, at most top_k of them.",
                                 {"agent_id: str", "query: str", "memories: list[dict]", {"top_k: int | None", nb::none()},
                                  {"enable_reflection: bool | None", nb::none()}},
                                 &retrieve});
            br::def_plain_state(cls);
            bind_analysis(cls);
            bind_refine(cls);
        },
        nb::dynamic_attr());
}

}  // namespace brivane::brembel
