// brivane_mcp.kelmora.halvick: the context manager.
#include "halvick.h"

#include "bridge/errors.h"
#include "bridge/py.h"

NB_MODULE(halvick, m) {
    namespace br = brivane::bridge;
    br::install_exception_translators();
    m.doc() = "Context management for agents: sessions, checkpoints, memory operations and remembering heuristics.";

    // The memory store and its folder view, relative to the package this
    // module was loaded under; this load fails when either import does.
    m.attr("LocalWendrel") = br::import_sibling(m, "wendrel").attr("LocalWendrel");
    m.attr("LocalLomber") = br::import_sibling(m, "lomber").attr("LocalLomber");

    brivane::halvick::bind_sessions(m);  // SessionContext, Halvick (with its operations), get_halvick
}
