// brivane_mcp.kelmora.marvish: the memory object store and per-agent history.
#include "bridge/module.h"
#include "marvish.h"

#include "bridge/errors.h"

BRIVANE_MODULE(marvish, m) {
    using namespace brivane::marvish;
    brivane::bridge::install_exception_translators();
    m.doc() = "The memory object store and the per-agent memory history.";
    bind_records(m);
    bind_store(m);
    bind_dag(m);
}
