// Sibling modules and names of other modules, imported the way a module
// written in Python would.  GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>

namespace brivane::bridge {

namespace nb = nanobind;

// Sibling modules, found through the package the importing module was loaded
// under, so that a second import name (`kelmora.X` beside `brivane_mcp.kelmora.X`)
// keeps its own family of modules.
// `name` beside module `mod`: imported relative to mod's package, or top level
// when mod has no package.
nb::object import_sibling(nb::handle mod, const char* name);
// `name` of the other half `half` ("kelmora" or "kelmora_coding"): relative to
// the package above mod's package, or top level (`half.name`) when mod's
// package is itself top level.
nb::object import_from_half(nb::handle mod, const char* half, const char* name);
// `name` of the other half for the module named `module_name` (a str), from
// one of the two places it may live: with `top_level` false, as
// import_from_half finds it (nullopt when that package has nothing above it);
// with `top_level` true, the top-level `half.name`.  nullopt, nothing pending,
// when the import fails with ImportError; other errors propagate.
std::optional<nb::object> try_import_from_half(nb::handle module_name, const char* half, const char* name,
                                               bool top_level);
// The first answer of `use(module)` (an optional) over those two places in
// that order: a place that does not import, or where `use` gives nullopt,
// passes to the next; nullopt when neither answers.
template <class F>
std::optional<nb::object> first_from_half(nb::handle module_name, const char* half, const char* name, F&& use) {
    for (bool top_level : {false, true}) {
        std::optional<nb::object> m = try_import_from_half(module_name, half, name, top_level);
        if (!m) continue;
        if (std::optional<nb::object> r = use(*m)) return r;
    }
    return std::nullopt;
}
// `from MODULE import NAME`: the host's ImportError when the name is missing.
nb::object import_name(nb::handle module, const char* name);

}  // namespace brivane::bridge
