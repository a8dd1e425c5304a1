// The host-order dot products at each level (shared/host_dots.h).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shared/host_dots.h"

namespace nb = nanobind;
using namespace brivane::shared;

void register_probe_dots(nb::module_& m) {
    // host_dots(level or None, q, rows, repeat=1): each row's dot product with q
    // over the shortest length of them all, the rows passed in one call.
    m.def(
        "host_dots",
        [](nb::handle level, std::vector<double> q, std::vector<std::vector<double>> rows, int repeat) {
            size_t len = q.size();
            std::vector<const double*> rs;
            for (const auto& r : rows) {
                len = std::min(len, r.size());
                rs.push_back(r.data());
            }
            std::vector<double> out(rows.size());
            SimdLevel lvl = simd_level();
            if (!level.is_none()) {
                std::string name = nb::cast<std::string>(level);
                lvl = name == "avx512" ? SimdLevel::Avx512
                      : name == "avx2" ? SimdLevel::Avx2
                      : name == "base" ? SimdLevel::Base
                                       : throw nb::value_error("level must be base, avx2 or avx512");
            }
            {
                nb::gil_scoped_release unlocked;
                for (int r = 0; r < repeat; ++r) {
                    if (level.is_none()) host_dots(q.data(), len, rs.data(), rs.size(), out.data());
                    else host_dots_at(lvl, q.data(), len, rs.data(), rs.size(), out.data());
                }
            }
            return out;
        },
        nb::arg("level").none(), nb::arg("q"), nb::arg("rows"), nb::arg("repeat") = 1);
}
