// Held list items (shared/held_items.h) at each kernel level.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "shared/held_items.h"
#include "shared/scan_kernels.h"

namespace nb = nanobind;
using namespace brivane::shared;

void register_probe_held(nb::module_& m) {
    // held_items_same(then, now, level): holds the items of the list `then`,
    // then tests `now` against them with the kernels of `level` ("base" or
    // "avx2"); (bytes kept per item, same).
    m.def("held_items_same", [](nb::list then, nb::handle now, const std::string& level) {
        HeldItems held(then.ptr());
        const SimdLevel lv = level == "base" ? SimdLevel::Base : SimdLevel::Avx2;
        return nb::make_tuple(held.width(), held.same_at(now.ptr(), lv));
    });
}
