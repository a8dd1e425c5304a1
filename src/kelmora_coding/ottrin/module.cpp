// brivane_mcp.kelmora_coding.ottrin: the coding memory builder.
#include "ottrin.h"

#include "bridge/errors.h"

namespace nb = nanobind;
namespace ot = brivane::ottrin;

NB_MODULE(ottrin, m) {
    brivane::bridge::install_exception_translators();

    // The shared records, the embedding client, the store and the vector
    // store, relative to the package this module was loaded under; this load
    // fails when any of them does.
    nb::object name = m.attr("__name__");
    nb::object pkg = name.attr("rpartition")(".")[0];
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    const bool in_pkg = nb::len(pkg) > 0;
    auto load = [&](const char* rel, const char* top) {
        return in_pkg ? import_module(rel, pkg) : import_module(top);
    };
    m.attr("CodeChunk") = load(".models", "models").attr("CodeChunk");
    m.attr("RemoteEmbeddingClient") = load("..kelmora.embedding", "embedding").attr("RemoteEmbeddingClient");
    nb::object store_cls = load(".drosk", "drosk").attr("CodingContextStore");
    nb::object nimbrel_cls = load(".nimbrel", "nimbrel").attr("Nimbrel");
    m.attr("CodingContextStore") = store_cls;
    m.attr("Nimbrel") = nimbrel_cls;
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(name);

    ot::init_ingest(m, store_cls, nimbrel_cls);
    ot::bind_ottrin(m);
    ot::bind_scan_probe(m);
}
