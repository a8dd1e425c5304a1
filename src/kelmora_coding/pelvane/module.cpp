// brivane_mcp.kelmora_coding.pelvane: the coding API facade.
#include "bridge/module.h"
#include "pelvane.h"

#include "bridge/errors.h"
#include "bridge/py.h"

namespace nb = nanobind;
namespace br = brivane::bridge;
namespace pv = brivane::pelvane;

BRIVANE_MODULE(pelvane, m) {
    br::install_exception_translators();
    m.doc() = "Kelmora Coding - the agent-facing coding API: indexing, search, analyses, reports and snapshots.";

    // The components, relative to the package this module was loaded under,
    // in this order; a failed import fails the load.  `scarvel` is imported at
    // each indexing call (drosk has loaded it by then).
    auto load = [&](const char* mod, const char* attr) {
        m.attr(attr) = br::import_name(br::import_sibling(m, mod), attr);
    };
    load("drosk", "CodingContextStore");
    load("nimbrel", "Nimbrel");
    load("ottrin", "Ottrin");
    load("quembly", "Quembly");
    load("tarnwick", "Tarnwick");

    pv::bind_pelvane(m);
}
