// The similarity scan kernels at each level (shared/scan_kernels.h).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/scan_kernels.h"
#include "shared/tasks.h"

namespace nb = nanobind;
using namespace brivane::shared;

// Matches the lower-case names exactly; any other string raises ValueError in Python.
static SimdLevel level_of(const std::string& name) {
    if (name == "base") return SimdLevel::Base;
    if (name == "avx2") return SimdLevel::Avx2;
    if (name == "avx512") return SimdLevel::Avx512;
    throw nb::value_error("level must be base, avx2 or avx512");
}

void register_probe_scan(nb::module_& m) {
    m.def("core_helpers", [] { return core_helpers(); });
    m.def("simd_level", [] { return std::string(simd_name(simd_level())); });
    // scan_dot_ss(level or None, q, rows, repeat=1): rows are 1-D float32 or
    // float64 buffers; (dots, sums) as lists.
    m.def(
        "scan_dot_ss",
        [](nb::handle level, std::vector<double> q, nb::list rows, int repeat) {
            // The query is narrowed to float once, before the repeats, because the kernels take it
            // in both precisions.
            std::vector<float> qf(q.begin(), q.end());
            std::vector<ScanInput> in;
            // Sized up front, so no Py_buffer moves once it has been filled.
            std::vector<Py_buffer> views(nb::len(rows));
            for (size_t i = 0; i < views.size(); ++i) {
                if (PyObject_GetBuffer(rows[i].ptr(), &views[i], PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
                    throw nb::python_error();
                const char* f = views[i].format ? views[i].format : "B";
                // Searching the whole format string also accepts a byte-order prefix such as "<f".
                // A format without an 'f', such as "d", is passed on as not float32.
                bool f32 = std::strchr(f, 'f') != nullptr;
                // The length is in elements: a float32 row of 12 bytes gives 12 / 4 = 3. The data
                // pointer is borrowed from the view, not copied.
                in.push_back({views[i].buf, uint32_t(views[i].len / views[i].itemsize), f32});
            }
            // One slot per row, in row order, starting at zero; with a repeat of 0 the loop never
            // runs and the zeros are returned.
            std::vector<double> dots(in.size()), sums(in.size());
            {
                nb::gil_scoped_release unlocked;
                for (int r = 0; r < repeat; ++r) {
                    if (level.is_none())
                        scan_dot_ss(q.data(), qf.data(), q.size(), in.data(), in.size(), dots.data(), sums.data());
                    else
                        scan_dot_ss_at(level_of(nb::cast<std::string>(level)), q.data(), qf.data(), q.size(),
                                       in.data(), in.size(), dots.data(), sums.data());
                }
            }
            // The rows' memory must stay pinned until the last pass is done, and releasing a
            // buffer needs the GIL, so this comes after the unlocked scope has closed.
            for (Py_buffer& v : views) PyBuffer_Release(&v);
            nb::list d, s;
            for (size_t i = 0; i < in.size(); ++i) {
                d.append(dots[i]);
                s.append(sums[i]);
            }
            return nb::make_tuple(d, s);
        },
        nb::arg("level").none(), nb::arg("q"), nb::arg("rows"), nb::arg("repeat") = 1);
}
