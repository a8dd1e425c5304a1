// brivane_mcp.kelmora.embedding: vectors, the remote embedding client with its
// cache and batches, and the shared client of the process.
#include "bridge/module.h"
#include "embedding.h"

#include "bridge/errors.h"

namespace nb = nanobind;
using namespace brivane::embedding;

BRIVANE_MODULE(embedding, m) {
    brivane::bridge::install_exception_translators();
    m.doc() = "Vectors, the remote embedding client and the shared client of the process.";

    // Host facilities the operations rely on; a missing one fails the load.
    for (const char* name : {"json", "os", "sys", "math", "pathlib", "threading", "urllib.error"})
        nb::module_::import_(name);

    // The array package is optional; only its absence is tolerated.
    try {
        m.attr("np") = nb::module_::import_("numpy");
        m.attr("HAS_NUMPY") = true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("HAS_NUMPY") = false;
        print_notice("numpy not available, using pure Python vectors");
    }

    bind_vectors(m);
    bind_client(m);
    bind_shared_client(m);
}
