/*
 * Exposes the bridge's text helpers and the shared chunk hash to Python tests. Most string entries
 * convert to UTF-32 first and turn text results back into Python strings.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bridge/text.h"
#include "shared/chunk_hash.h"

namespace nb = nanobind;
using namespace brivane::bridge;

void register_probe_text(nb::module_& m) {
    m.def("splitlines", [](nb::handle s) {
        std::u32string u = to_u32(s);
        nb::list out;
        for (auto v : split_lines(u)) out.append(from_u32(v));
        return out;
    });
    m.def("split_source_lines", [](nb::handle s) {
        std::u32string u = to_u32(s);
        nb::list out;
        for (auto v : split_source_lines(u)) out.append(from_u32(v));
        return out;
    });
    m.def("collapse_ws", [](nb::handle s) { return from_u32(collapse_ws(to_u32(s))); });
    m.def("chunk_hash", [](nb::handle s) { return brivane::shared::chunk_hash(to_u32(s)); });
    // The object is handed over unconverted, with a fixed "agent_id" as second argument.
    m.def("safe_id", [](nb::handle s) { return safe_id(s, "agent_id"); });
    // The character tests take a code point, not a string: 32 for a space. A negative number fails
    // argument conversion.
    m.def("is_space", [](uint32_t c) { return is_space(c); });
    m.def("is_alnum", [](uint32_t c) { return is_alnum(c); });
    m.def("is_linebreak", [](uint32_t c) { return is_linebreak(c); });
}
