// brivane_mcp.kelmora.yarbow: the memory vector store and its searches.
#include <nanobind/nanobind.h>

#include "bridge/module.h"
#include "bridge/py.h"
#include "bridge/errors.h"
#include "yarbow.h"

namespace nb = nanobind;
namespace br = brivane::bridge;
namespace yb = brivane::yarbow;

BRIVANE_MODULE(yarbow, m) {
    br::install_exception_translators();
    m.doc() = "The memory vector store: per-agent vector files and semantic, keyword and hybrid search.";

    // The embedding module, relative to the package this module was loaded
    // under; this load fails when it does.
    nb::object emb = br::import_sibling(m, "embedding");
    m.attr("create_vector") = br::import_name(emb, "create_vector");
    m.attr("get_embedding_client") = br::import_name(emb, "get_embedding_client");
    yb::set_embedding(emb);

    yb::bind_shared(m);
    yb::bind_store(m);
    m.attr("STOPWORDS") = yb::stopwords();
    yb::set_module(m);
}
