// brivane_mcp.kelmora_coding.drosk: the coding context store.
#include "bridge/module.h"
#include "store.h"

#include "bridge/errors.h"

namespace nb = nanobind;
namespace br = brivane::bridge;
namespace dk = brivane::drosk;

BRIVANE_MODULE(drosk, m) {
    br::install_exception_translators();
    m.doc() = "The coding context store: chunk registry, symbol index, file contexts and reports per agent.";
    dk::bind_imports(m);
    dk::bind_lock_handle(m);
    // Adds _scan_imports to the module itself, not to the store class: it takes only a text, so
    // the scanner can run without a store.
    dk::bind_module_functions(m);
    dk::bind_class(m);
    dk::bind_kept(m);
}
