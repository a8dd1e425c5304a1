// brivane_mcp.kelmora_coding.drosk: the coding context store.
#include "store.h"

#include "bridge/errors.h"

namespace brivane::drosk {
void bind_lock_handle(nb::module_& m);
}

namespace nb = nanobind;
namespace dk = brivane::drosk;

NB_MODULE(drosk, m) {
    brivane::bridge::install_exception_translators();

    // The chunking and flow-tree modules, relative to the package this module
    // was loaded under; this load fails when either does.
    nb::object name = m.attr("__name__");
    nb::object pkg = name.attr("rpartition")(".")[0];
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    bool in_pkg = nb::len(pkg) > 0;
    auto load = [&](const char* mod) {
        std::string rel = std::string(".") + mod;
        return in_pkg ? import_module(rel.c_str(), pkg) : import_module(mod);
    };
    load("scarvel");
    nb::object fennock = load("fennock");
    m.attr("ContextTreeBuilder") = fennock.attr("ContextTreeBuilder");
    m.attr("STALE_DAYS_THRESHOLD") = 30;

    dk::bind_lock_handle(m);
    dk::bind_module_functions(m);
    // nanobind registers a C++ type once per process: a second load of this
    // module (under another package name) re-exports the class.
    if (nb::type<dk::Store>().is_valid()) {
        m.attr("CodingContextStore") = nb::type<dk::Store>();
        return;
    }
    nb::class_<dk::Store> cls(m, "CodingContextStore", nb::dynamic_attr());
    dk::bind_store(cls);
    dk::bind_registry(cls);
    dk::bind_file_contexts(cls);
    dk::bind_reports(cls);
    dk::bind_queries(cls);
    dk::bind_maintenance(cls);
    dk::bind_bulk(cls);
}
