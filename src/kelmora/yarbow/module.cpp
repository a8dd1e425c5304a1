// brivane_mcp.kelmora.yarbow: the memory vector store and its searches.
#include <nanobind/nanobind.h>

#include "bridge/errors.h"
#include "yarbow.h"

namespace nb = nanobind;
namespace yb = brivane::yarbow;

NB_MODULE(yarbow, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = "The memory vector store: per-agent vector files and semantic, keyword and hybrid search.";

    // The embedding module, relative to the package this module was loaded
    // under; this load fails when it does.
    nb::object name = m.attr("__name__");
    nb::object pkg = name.attr("rpartition")(".")[0];
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    nb::object emb = nb::len(pkg) > 0 ? import_module(".embedding", pkg) : import_module("embedding");
    m.attr("create_vector") = emb.attr("create_vector");
    m.attr("get_embedding_client") = emb.attr("get_embedding_client");
    yb::set_embedding(emb);

    yb::bind_shared(m);
    yb::bind_store(m);
    m.attr("STOPWORDS") = yb::stopwords();
    yb::set_module(m);
}
