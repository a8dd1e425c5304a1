// brivane_mcp.kelmora.halvick: the context manager.
#include "bridge/module.h"
#include "halvick.h"

#include "bridge/errors.h"
#include "bridge/py.h"

BRIVANE_MODULE(halvick, m) {
    namespace br = brivane::bridge;
    br::install_exception_translators();
    m.doc() = "Context management for agents: sessions, checkpoints, memory operations and remembering heuristics.";

    // The memory store and its folder view, relative to the package this
    // module was loaded under; this load fails when either import does.
    m.attr("LocalWendrel") = br::import_name(br::import_sibling(m, "wendrel"), "LocalWendrel");
    m.attr("LocalLomber") = br::import_name(br::import_sibling(m, "lomber"), "LocalLomber");

    brivane::halvick::bind_sessions(m);  // SessionContext, Halvick (with its operations), get_halvick
}
