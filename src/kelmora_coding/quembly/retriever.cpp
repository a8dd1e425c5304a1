// The class Quembly: constructor, vocabulary attributes and its operations.
#include "quembly.h"

#include "bridge/args.h"
#include "bridge/classes.h"

namespace brivane::quembly {

namespace br = brivane::bridge;

namespace {
PyObject* g_home = nullptr;  // a strong reference kept for the life of the process
}

nb::handle home_module() { return nb::handle(g_home); }
void set_home_module(nb::handle m) {
    // The first module to arrive wins: later calls change nothing, so the reference is taken once
    // and is not released here.
    if (!g_home) g_home = nb::borrow(m).release().ptr();
}

// Built on first call and then shared, so what bind_retriever records is what hybrid_search and
// text_bag later compare against.
br::OwnOp& own_decompose() {
    static br::OwnOp op{"_decompose_compound"};
    return op;
}
br::OwnOp& own_text_bag() {
    static br::OwnOp op{"_get_chunk_text_bag"};
    return op;
}

void bind_retriever(nb::module_& m) {
    br::define_class<Retriever>(
        m, "Quembly", "Hybrid semantic and keyword retriever over an agent's indexed code chunks.",
        [&](nb::class_<Retriever>& cls) {
            cls.def(
                "__init__",
                [](nb::handle self, nb::handle store, nb::handle yarbow, nb::handle embedding_client) {
                    br::init_again<Retriever>(self);
                    // Plain Python attributes: hybrid_search looks up `store` and `yarbow` on each
                    // call, so reassigning one takes effect at the next search.
                    nb::setattr(self, "store", store);
                    nb::setattr(self, "yarbow", yarbow);
                    // Tested by truth, not against None: any falsy client falls back to the one on
                    // `yarbow`, which is read only in that case.
                    nb::object client = br::arg_truth(embedding_client) ? nb::borrow(embedding_client)
                                                                            : nb::getattr(yarbow, "embedding_client");
                    nb::setattr(self, "embedding_client", client);
                },
                nb::arg("store").none(), nb::arg("yarbow").none(), nb::arg("embedding_client").none() = nb::none(),
                nb::sig("def __init__(self, store: CodingContextStore, yarbow: Nimbrel, "
                        "embedding_client: RemoteEmbeddingClient | None = None) -> None"));
            br::def_plain_state(cls);
            bind_search(cls);
            bind_query_ops(cls);
            bind_scoring(cls);
            // _expand_concepts reads both maps through `self`, so a subclass or an instance can
            // shadow them; editing these dicts in place affects every instance that does not.
            cls.attr("CONCEPT_MAP") = make_concept_map();
            cls.attr("SYNONYM_MAP") = make_synonym_map();
            set_home_module(m);
        },
        nb::dynamic_attr());
    // Must follow define_class: the type has to be registered, and its operations bound, before
    // they can be recorded as the class's own.
    own_decompose().record(nb::type<Retriever>());
    own_text_bag().record(nb::type<Retriever>());
}

}  // namespace brivane::quembly
