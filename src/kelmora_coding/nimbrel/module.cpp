// brivane_mcp.kelmora_coding.nimbrel: the coding vector store.
#include "bridge/module.h"
#include "nimbrel.h"

#include "bridge/py.h"
#include "bridge/classes.h"
#include "bridge/errors.h"
#include "bridge/log.h"

namespace nb = nanobind;
namespace br = brivane::bridge;
namespace nm = brivane::nimbrel;

BRIVANE_MODULE(nimbrel, m) {
    br::install_exception_translators();
    m.doc() = "Per-agent vector files of the coding half, keyed by chunk hash.";

    // The embedding module of the memory half; this load fails when it does.
    nb::object name = m.attr("__name__");
    nb::object embedding = br::import_from_half(m, "kelmora", "embedding");
    m.attr("RemoteEmbeddingClient") = br::import_name(embedding, "RemoteEmbeddingClient");
    m.attr("get_embedding_client") = br::import_name(embedding, "get_embedding_client");
    m.attr("logger") = br::get_logger(name);

    br::define_class<nm::Store>(
        m, "Nimbrel", "Per-agent JSON vector files for code chunks, keyed by chunk hash.",
        [](auto& cls) {
            nm::bind_store(cls);
            nm::bind_vectors(cls);
        },
        nb::dynamic_attr(),
        br::gc_slots<nm::Store>(
            [](nm::Store& s, auto&& each) {
                each(s.root_path);
                each(s.module);
                for (auto& [key, st] : s.states) {
                    each(st->stamped);
                    // The kept texts hold their keys, lists and the lists' items.
                    for (auto& [k, kt] : st->kept) {
                        each(kt.key);
                        each(kt.list);
                        if (kt.items) each(*kt.items);
                    }
                }
            },
            // What is kept beside the maps goes with them (the next use reads the files again).
            [](nm::Store& s) {
                for (auto& [key, st] : s.states) {
                    st->kept.clear();
                    st->image.reset();
                    st->proof.reset();
                    st->stamp.reset();
                    st->failed.reset();
                }
            }));
    nm::record_replaceable(nb::type<nm::Store>());
    nm::publish_read_ahead();
}
