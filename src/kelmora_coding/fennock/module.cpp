// brivane_mcp.kelmora_coding.fennock: the module definition (see fennock.h).
#include "bridge/module.h"
#include "fennock.h"

#include "bridge/errors.h"

namespace nb = nanobind;
namespace fk = brivane::fennock;

BRIVANE_MODULE(fennock, m) {
    brivane::bridge::install_exception_translators();
    m.doc() =
        "Kelmora Coding - Code Flow Logic & Indexing\n"
        "\n"
        "Generates a structured Code Flow Tree (Start, Input, Processing, Decision, Iteration, Output, End)\n"
        "and a BST-based Symbol Index for efficient O(log n) retrieval.";
    // bind_tree fills the type objects and the module globals that the builder and path functions
    // use when they run, so it has to be part of the same module setup.
    fk::bind_tree(m);
    fk::bind_builder(m);
    fk::bind_paths(m);
}
