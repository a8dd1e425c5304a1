// brivane_mcp.kelmora_coding.nimbrel: the coding vector store.
#include "nimbrel.h"

#include "bridge/classes.h"
#include "bridge/errors.h"

namespace nb = nanobind;
namespace nm = brivane::nimbrel;

NB_MODULE(nimbrel, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = "Per-agent vector files of the coding half, keyed by chunk hash.";

    // The embedding module of the sibling subpackage, two levels up; this load
    // fails when it does.  When this module's package is itself loaded as a
    // top-level package (a second import name), its sibling is the top-level
    // package `kelmora`.
    nb::object name = m.attr("__name__");
    nb::object pkg = name.attr("rpartition")(".")[0];
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    bool top_level = nb::len(pkg) > 0 && !nb::cast<bool>(pkg.attr("__contains__")("."));
    nb::object embedding =
        top_level ? import_module("kelmora.embedding") : import_module("..kelmora.embedding", pkg);
    m.attr("RemoteEmbeddingClient") = embedding.attr("RemoteEmbeddingClient");
    m.attr("get_embedding_client") = embedding.attr("get_embedding_client");
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(name);

    brivane::bridge::define_class<nm::Store>(
        m, "Nimbrel", "Per-agent JSON vector files for code chunks, keyed by chunk hash.",
        [](auto& cls) {
            nm::bind_store(cls);
            nm::bind_vectors(cls);
        },
        nb::dynamic_attr());
}
