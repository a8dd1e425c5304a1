// brivane_mcp.kelmora_coding.ottrin: the coding memory builder.
#include "bridge/module.h"
#include "ottrin.h"

#include "bridge/errors.h"
#include "bridge/log.h"
#include "bridge/py.h"

namespace nb = nanobind;
namespace ot = brivane::ottrin;

BRIVANE_MODULE(ottrin, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = "The coding memory builder: keyword enrichment, embedding text and chunk ingestion.";

    // The shared records, the embedding client, the store and the vector
    // store, relative to the package this module was loaded under; this load
    // fails when any of them does.
    namespace br = brivane::bridge;
    nb::object name = m.attr("__name__");
    m.attr("CodeChunk") = br::import_name(br::import_sibling(m, "models"), "CodeChunk");
    m.attr("RemoteEmbeddingClient") =
        br::import_name(br::import_from_half(m, "kelmora", "embedding"), "RemoteEmbeddingClient");
    nb::object store_cls = br::import_name(br::import_sibling(m, "drosk"), "CodingContextStore");
    nb::object nimbrel_cls = br::import_name(br::import_sibling(m, "nimbrel"), "Nimbrel");
    m.attr("CodingContextStore") = store_cls;
    m.attr("Nimbrel") = nimbrel_cls;
    m.attr("logger") = br::get_logger(name);

    ot::init_ingest(m, store_cls, nimbrel_cls);
    ot::bind_ottrin(m);
    ot::bind_scan_probe(m);
}
