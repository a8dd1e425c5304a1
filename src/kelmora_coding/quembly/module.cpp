// brivane_mcp.kelmora_coding.quembly: the coding retriever.
#include "bridge/module.h"
#include "quembly.h"

#include "bridge/py.h"
#include "bridge/errors.h"
#include "bridge/log.h"

namespace nb = nanobind;
namespace br = brivane::bridge;
namespace qb = brivane::quembly;

BRIVANE_MODULE(quembly, m) {
    br::install_exception_translators();
    m.doc() = "Kelmora Coding - hybrid semantic and keyword retrieval over indexed code chunks.";

    // The sibling modules, relative to the package this module was loaded
    // under (the embedding module two levels up); no fallback.
    nb::object name = m.attr("__name__");
    auto sibling = [&](const char* mod) { return br::import_sibling(m, mod); };
    nb::object embedding = br::import_from_half(m, "kelmora", "embedding");
    m.attr("RemoteEmbeddingClient") = br::import_name(embedding, "RemoteEmbeddingClient");
    m.attr("CodingContextStore") = br::import_name(sibling("drosk"), "CodingContextStore");
    m.attr("Nimbrel") = br::import_name(sibling("nimbrel"), "Nimbrel");
    m.attr("retrieve_path") = br::import_name(sibling("fennock"), "retrieve_path");

    m.attr("logger") = br::get_logger(name);
    m.attr("_STOP_WORDS") = qb::make_stop_words();
    m.attr("_BROAD_INTENT_SIGNALS") = qb::make_broad_signals();

    qb::bind_retriever(m);
}
