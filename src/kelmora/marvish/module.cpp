// brivane_mcp.kelmora.marvish: the memory object store and per-agent history.
#include "marvish.h"

#include "bridge/errors.h"

NB_MODULE(marvish, m) {
    using namespace brivane::marvish;
    brivane::bridge::install_exception_translators();
    bind_records(m);  // ObjectType, MemoryBlob, TreeEntry, CognitiveTree, MemoryCommit
    bind_store(m);    // Marvish
    bind_dag(m);      // MemoryDAG
}
