// brivane_mcp.kelmora.brembel: the memory retriever.
#include <nanobind/nanobind.h>

#include "bridge/module.h"
#include "bridge/errors.h"
#include "bridge/py.h"
#include "brembel.h"

namespace nb = nanobind;
namespace bm = brivane::brembel;

BRIVANE_MODULE(brembel, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = "Adaptive retrieval over memory entries: query analysis, dynamic depth, symbolic filtering and reflection.";

    // The memory vector store, relative to the package this module was loaded
    // under; this load fails when it does.  Nothing of it is called here.
    nb::object yb = brivane::bridge::import_sibling(m, "yarbow");
    m.attr("get_yarbow") = brivane::bridge::import_name(yb, "get_yarbow");
    m.attr("LocalYarbow") = brivane::bridge::import_name(yb, "LocalYarbow");

    bm::bind_config(m);
    bm::bind_shared(m);
    bm::bind_retriever(m);
}
