/*
 * Exposes the bridge's JSON writer and reader to Python tests. Keyword arguments are turned into a
 * DumpOptions before the dump, a second entry runs one dump inside another's callback, and loading
 * picks its entry point by whether the input is bytes.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge/args.h"
#include "bridge/json.h"

namespace nb = nanobind;
using namespace nb::literals;
using namespace brivane::bridge;

void register_probe_json(nb::module_& m) {
    m.def(
        "json_dumps",
        [](nb::handle obj, nb::handle indent, nb::handle sort_keys, nb::handle default_str,
           nb::handle ensure_ascii, nb::handle allow_nan, nb::handle separators) {
            DumpOptions o;
            if (!indent.is_none()) o.indent = static_cast<int>(arg_int64_exact(indent, "indent"));
            o.sort_keys = arg_truth(sort_keys);
            o.default_str = arg_truth(default_str);
            o.ensure_ascii = arg_truth(ensure_ascii);
            o.allow_nan = arg_truth(allow_nan);
            // The options hold only c_str() pointers into these two strings, so they are declared
            // outside the block and live until the dump below has returned. With separators (",",
            // ":"), item_sep gets "," and key_sep gets ":".
            std::string item_sep, key_sep;
            if (!separators.is_none()) {
                nb::tuple t = nb::cast<nb::tuple>(separators);
                item_sep = nb::cast<std::string>(t[0]);
                key_sep = nb::cast<std::string>(t[1]);
                o.item_sep = item_sep.c_str();
                o.key_sep = key_sep.c_str();
            }
            return json_dumps_bytes(obj, o);
        },
        "obj"_a.none(), "indent"_a.none() = nb::none(), "sort_keys"_a = false, "default_str"_a = false,
        "ensure_ascii"_a = true, "allow_nan"_a = true, "separators"_a.none() = nb::none());
    // json_dumps_with: the text seen by the callback, and the text of `inner`
    // dumped from inside it (the outer view must survive that nested call).
    m.def("json_dumps_with", [](nb::handle obj, nb::handle inner) {
        nb::bytes outer_seen, inner_seen;
        json_dumps_with(obj, dump_compact(), [&](std::string_view text) {
            // The copy must be taken before the nested dump: it is the independent record that
            // shows whether that dump overwrote the memory behind `text`.
            std::string before(text);
            inner_seen = json_dumps_bytes(inner);
            if (before != text) throw std::runtime_error("outer text changed by a nested dump");
            outer_seen = nb::bytes(text.data(), text.size());
        });
        return nb::make_tuple(outer_seen, inner_seen);
    });
    m.def("json_loads", [](nb::handle text) -> nb::object {
        // Bytes are parsed through a view of the object's own storage with an explicit length, so
        // nothing is copied here and an embedded NUL does not cut the input short.
        if (PyBytes_Check(text.ptr())) {
            char* p = nullptr;
            Py_ssize_t n = 0;
            PyBytes_AsStringAndSize(text.ptr(), &p, &n);
            return json_loads(std::string_view(p, static_cast<size_t>(n)));
        }
        return json_loads_str(text);
    });
}
