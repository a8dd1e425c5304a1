// brivane_mcp.kelmora_coding.tarnwick: the coding folder view.
#include "bridge/module.h"
#include "tarnwick.h"

#include "bridge/errors.h"

BRIVANE_MODULE(tarnwick, m) {
    using namespace brivane::tarnwick;
    brivane::bridge::install_exception_translators();
    bind_records(m);   // CodingFileNode, LANGUAGE_EXTENSIONS
    bind_tarnwick(m);  // Tarnwick
}
