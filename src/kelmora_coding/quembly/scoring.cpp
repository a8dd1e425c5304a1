// Hybrid chunk scoring: `_hybrid_search_chunks` and `_get_chunk_text_bag`
// (the units and the order of a search: scoring.h).
#include "scoring_paths.h"

#include "bridge/args.h"
#include "bridge/fast_path.h"
#include "bridge/py.h"
#include "bridge/text.h"
#include "shared/vector_read_ahead.h"

#include <optional>

namespace brivane::quembly {

namespace br = brivane::bridge;
using namespace scoring;
using br::get_or;

namespace {

// The search over the store's kept list (bridge/fast_path.h).
br::FastPath k_kept{"quembly.kept_search"};

nb::object hybrid_search(nb::handle self, nb::handle agent_id, nb::handle query, nb::handle top_k_arg,
                         nb::handle alpha_arg, nb::handle file_filter, nb::handle route_tokens, nb::handle is_broad,
                         nb::handle file_paths_filter) {
    br::arg_str(agent_id, "agent_id");
    br::arg_str(query, "query");
    nb::int_ top_k = br::arg_int_trunc(top_k_arg, "top_k");
    double alpha = br::arg_float(alpha_arg, "alpha");
    br::arg_opt_str(file_filter, "file_filter");
    br::arg_opt_list(route_tokens, "route_tokens");
    br::arg_truth(is_broad);
    br::arg_opt_list(file_paths_filter, "file_paths_filter");
    const Keys& K = keys();

    QueryAnalysis qa;
    analyse_query(self, query, route_tokens, alpha, qa);

    // The file contexts: the store's kept list when the store is the coding
    // store itself and the class's own text bag and decomposition apply.
    nb::object store = nb::getattr(self, "store");
    std::shared_ptr<const shared::KeptContexts> kc;
    const bool own_ops = br::reached_by_all(self, own_decompose(), own_text_bag());
    // A first read of the vector store's file starts now, on native threads,
    // while this thread reads the file contexts (the instance's own `yarbow`,
    // looked up without host code).
    std::optional<shared::VectorReadAhead> read_ahead;
    if (nb::object vectors = br::instance_attr(self, "yarbow"); vectors.is_valid())
        read_ahead.emplace(vectors.ptr(), agent_id.ptr());
    if (own_ops)
        if (const shared::KeptContextsApi* api = shared::kept_contexts_api()) kc = api->contexts(store.ptr(), agent_id.ptr());
    nb::object contexts;
    if (!kc) contexts = store.attr("_load_agent_data")(agent_id, nb::handle(K.file_contexts));
    nb::object all_vectors = nb::getattr(self, "yarbow").attr("_load_vectors")(agent_id);
    {
        int t = PyObject_IsTrue(all_vectors.ptr());
        if (t < 0) throw nb::python_error();
        if (!t) all_vectors = nb::dict();
    }

    // The filters, then the candidates by one path or the other.
    FileFilter filter(file_filter, file_paths_filter);
    std::shared_ptr<KeptSearchData> kept;
    if (kc && k_kept.open()) kept = kept_data_for(*kc);  // null: a shape only the host's path reads (and fails on, where it does)
    prepare_query_values(qa);
    if (kept && !qa.lines_native) kept.reset();
    if (kc && !kept) contexts = br::owned(PySequence_List(kc->list.ptr()));  // read as a fresh load would be
    CandidateSet cs;
    KeywordMatches km;
    if (kept) {
        KeptSearchPtr ks = kept_candidates(qa, std::move(kept), filter, all_vectors, cs);
        kept_match_keywords(qa, *ks, cs, km);
        kept_score(qa, km, cs, *ks, idf_weights(qa, km, cs.list.size()));
    } else {
        HostSearch hs;
        host_candidates(self, qa, contexts, filter, all_vectors, hs, cs);
        host_match_keywords(qa, hs, cs, km);
        host_score(qa, km, cs, hs, idf_weights(qa, km, cs.list.size()));
    }
    // Order and cut; kept chunks are handed out as fresh copies.
    return make_hits(cs, top_k, kc != nullptr);
}

// _get_chunk_text_bag as a set of str.
nb::object text_bag(nb::handle chunk) {
    if (!PyDict_CheckExact(chunk.ptr())) br::raise_arg_type("chunk", "dict", chunk);
    const Keys& K = keys();
    nb::object bag = br::owned(PySet_New(nullptr));
    auto add = [&](nb::handle v) {
        if (PySet_Add(bag.ptr(), v.ptr()) != 0) throw nb::python_error();
    };
    nb::handle empty_list = empty_sequence();
    for_each_item(get_or(chunk, K.keywords, empty_list), [&](nb::handle kw) { add(br::lower(kw)); });
    for (PyObject* key : {K.summary, K.content}) {
        nb::object low = br::lower(get_or(chunk, key, K.empty));
        if (!PyUnicode_Check(low.ptr())) {
            for_each_item(re_findall(low), add);
            continue;
        }
        std::string s = wtf8_of(low);
        word_runs(s, [&](std::string_view w) { add(nb::str(w.data(), w.size())); });
    }
    nb::object name = br::lower(get_or(chunk, K.name, K.empty));
    int t = PyObject_IsTrue(name.ptr());
    if (t < 0) throw nb::python_error();
    if (t) {
        add(name);
        nb::handle cls = nb::type<Retriever>();
        if (!own_decompose().reached_by_type(cls)) {
            // The class's replacement, as `Quembly._decompose_compound(name)` reaches it.
            for_each_item(cls.attr(own_decompose().name())(name), add);
            return bag;
        }
        if (!PyUnicode_CheckExact(name.ptr())) br::raise_arg_type("token", "str", name);
        std::vector<std::u32string> parts;
        decompose_u32(br::to_u32(name), parts);
        for (const auto& p : parts) add(br::from_u32(p));
    }
    return bag;
}

}  // namespace

void bind_scoring(nb::class_<Retriever>& cls) {
    // The host objects a search uses are looked up now, at load, so no search
    // ever waits for another thread's first lookup while it holds the GIL.
    prepare_host_objects();
    cls.def(
        "_hybrid_search_chunks",
        [](nb::pointer_and_handle<Retriever> self, nb::handle agent_id, nb::handle query, nb::handle top_k,
           nb::handle alpha, nb::handle file_filter, nb::handle route_tokens, nb::handle is_broad,
           nb::handle file_paths_filter) {
            return hybrid_search(self.h, agent_id, query, top_k, alpha, file_filter, route_tokens, is_broad,
                                 file_paths_filter);
        },
        nb::arg("agent_id").none(), nb::arg("query").none(), nb::arg("top_k").none(), nb::arg("alpha").none(),
        nb::arg("file_filter").none() = nb::none(), nb::arg("route_tokens").none() = nb::none(),
        nb::arg("is_broad").none() = false, nb::arg("file_paths_filter").none() = nb::none(),
        nb::sig("def _hybrid_search_chunks(self, agent_id: str, query: str, top_k: int, alpha: float, "
                "file_filter: str | None = None, route_tokens: list | None = None, is_broad: bool = False, "
                "file_paths_filter: list | None = None) -> list"),
        "Score every stored chunk of the agent against the query and return the best hits.");
    cls.def_static("_get_chunk_text_bag", &text_bag, nb::arg("chunk").none(),
                   nb::sig("def _get_chunk_text_bag(chunk: dict) -> set"),
                   "The lower-cased words of a chunk used for document frequencies.");
}

}  // namespace brivane::quembly
