// brivane_mcp.kelmora.grisby: the console self-check of the memory store's
// vector features.
#include "bridge/module.h"
#include "grisby.h"

#include "bridge/py.h"

BRIVANE_MODULE(grisby, m) {
    using namespace brivane::grisby;
    brivane::bridge::install_exception_translators();
    m.doc() = "Console self-check of the memory store's vector search; runs when loaded as the main module.";
    bind_load(m);    // kelmora_path, the import-path rule, LocalWendrel, TEST_AGENT_ID
    bind_checks(m);  // test_wendrel_with_vectors, test_keyword_search, test_hybrid_search, test_vector_stats
    bind_run(m);     // cleanup_test_data, main
    if (brivane::bridge::compare(m.attr("__name__"), nb::str("__main__"), Py_EQ))
        run_main(nb::borrow(PyModule_GetDict(m.ptr())));
}
