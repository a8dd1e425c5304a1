// brivane_mcp.kelmora_coding.pelvane: the coding API facade.
#include "pelvane.h"

#include "bridge/errors.h"

namespace nb = nanobind;
namespace pv = brivane::pelvane;

NB_MODULE(pelvane, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = "Kelmora Coding - the agent-facing coding API: indexing, search, analyses, reports and snapshots.";

    // The components, relative to the package this module was loaded under,
    // in this order; a failed import fails the load.  `scarvel` is imported at
    // each indexing call (drosk has loaded it by then).
    nb::object name = m.attr("__name__");
    nb::object pkg = name.attr("rpartition")(".")[0];
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    auto load = [&](const char* mod, const char* attr) {
        std::string rel = std::string(".") + mod;
        nb::object module = nb::len(pkg) > 0 ? import_module(rel.c_str(), pkg) : import_module(mod);
        if (!nb::hasattr(module, attr)) {
            nb::str msg = nb::str("cannot import name '{}' from '{}'").format(attr, module.attr("__name__"));
            PyErr_SetImportError(msg.ptr(), module.attr("__name__").ptr(), Py_None);
            throw nb::python_error();
        }
        m.attr(attr) = module.attr(attr);
    };
    load("drosk", "CodingContextStore");
    load("nimbrel", "Nimbrel");
    load("ottrin", "Ottrin");
    load("quembly", "Quembly");
    load("tarnwick", "Tarnwick");

    pv::bind_pelvane(m);
}
