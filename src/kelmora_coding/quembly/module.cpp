// brivane_mcp.kelmora_coding.quembly: the coding retriever.
#include "quembly.h"

#include "bridge/errors.h"

namespace nb = nanobind;
namespace qb = brivane::quembly;

namespace {

// `from MODULE import NAME`: the host's ImportError when the name is missing.
nb::object import_name(nb::handle module, const char* name) {
    if (nb::hasattr(module, name)) return module.attr(name);
    nb::str msg = nb::str("cannot import name '{}' from '{}'").format(name, module.attr("__name__"));
    PyErr_SetImportError(msg.ptr(), module.attr("__name__").ptr(), Py_None);
    throw nb::python_error();
}

}  // namespace

NB_MODULE(quembly, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = "Kelmora Coding - hybrid semantic and keyword retrieval over indexed code chunks.";

    // The sibling modules, relative to the package this module was loaded
    // under (the embedding module two levels up); no fallback.
    nb::object name = m.attr("__name__");
    nb::object pkg = name.attr("rpartition")(".")[0];
    nb::object parent = pkg.attr("rpartition")(".")[0];
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    auto sibling = [&](const char* mod) {
        std::string rel = std::string(".") + mod;
        return nb::len(pkg) > 0 ? import_module(rel.c_str(), pkg) : import_module(mod);
    };
    nb::object embedding = nb::len(parent) > 0 ? import_module("..kelmora.embedding", pkg)
                                               : import_module("kelmora.embedding");
    m.attr("RemoteEmbeddingClient") = import_name(embedding, "RemoteEmbeddingClient");
    m.attr("CodingContextStore") = import_name(sibling("drosk"), "CodingContextStore");
    m.attr("Nimbrel") = import_name(sibling("nimbrel"), "Nimbrel");
    m.attr("retrieve_path") = import_name(sibling("fennock"), "retrieve_path");

    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")(name);
    m.attr("_STOP_WORDS") = qb::make_stop_words();
    m.attr("_BROAD_INTENT_SIGNALS") = qb::make_broad_signals();

    qb::bind_retriever(m);
    qb::bind_timings(m);
}
