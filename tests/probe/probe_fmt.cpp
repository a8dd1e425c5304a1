/*
 * Binds the float, rounding, path, timestamp and character helpers to the probe module, so that
 * tests can call them directly from Python. Arguments taken from Python first go through the
 * checks of bridge/args.h.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bridge/args.h"
#include "bridge/py.h"
#include "bridge/pyfmt.h"
#include "bridge/text.h"

namespace nb = nanobind;
using namespace brivane::bridge;

void register_probe_fmt(nb::module_& m) {
    m.def("float_repr", [](nb::handle x) { return float_repr(arg_float(x, "x")); });
    // repr of every float of a list, in one call.
    m.def("float_repr_many", [](nb::handle xs) {
        nb::list in = arg_list(xs, "xs");
        nb::list out;
        for (nb::handle x : in) out.append(nb::str(float_repr(arg_float(x, "x")).c_str()));
        return out;
    });
    m.def("py_round", [](nb::handle x, nb::handle n) {
        return py_round(arg_float(x, "x"), arg_int64_exact(n, "ndigits"));
    });
    m.def("normpath", [](nb::handle p) {
        std::string r = normpath(utf8_of(arg_str(p, "path")));
        // The decoder returns a new reference, which steal takes over without adding another.
        return nb::steal<nb::str>(PyUnicode_DecodeUTF8(r.data(), static_cast<Py_ssize_t>(r.size()), "strict"));
    });
    m.def("iso_timestamp_now", [] { return iso_timestamp_now(); });

    // Per-character text properties of every code point, one byte each:
    // bit 0 is_space, bit 1 is_alnum, bit 2 is_linebreak.
    m.def("char_property_masks", [] {
        // One past the last code point, 0x10FFFF.
        constexpr uint32_t n = 0x110000;
        // Allocated without content; the loop below fills each byte before Python sees the object.
        // The index is the code point, and a character that is both space and line break gives 1 +
        // 4 = 5.
        nb::bytes out(nullptr, n);
        char* p = const_cast<char*>(out.c_str());
        for (uint32_t c = 0; c < n; ++c)
            p[c] = static_cast<char>((is_space(c) ? 1 : 0) | (is_alnum(c) ? 2 : 0) | (is_linebreak(c) ? 4 : 0));
        return out;
    });
}
