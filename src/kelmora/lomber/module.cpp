// brivane_mcp.kelmora.lomber: the memory folder view.
#include "bridge/module.h"
#include "lomber.h"

#include "bridge/errors.h"

BRIVANE_MODULE(lomber, m) {
    using namespace brivane::lomber;
    brivane::bridge::install_exception_translators();
    m.doc() = "Folder view of an agent's memory store: memories, documents, checkpoints and logs.";
    bind_records(m);  // FolderType, AccessLevel, FolderPermissions, FileNode, FOLDER_PERMISSIONS
    bind_lomber(m);   // LocalLomber
}
