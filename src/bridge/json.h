// JSON between bytes and Python objects, equal to the host's `json` module.
//
// json_loads reads like json.loads (NaN, Infinity, big integers, duplicate
// keys: the last value wins at the first key's position).  Anything the fast
// reader does not accept is handed to the host's json.loads, so errors are the
// host's own (json.JSONDecodeError, RecursionError, ...).
//
// json_dumps writes byte-identical to json.dumps with the same options, as the
// UTF-8 bytes a file receives.  With ensure_ascii=false a lone surrogate cannot
// be written as UTF-8: it raises the host's UnicodeEncodeError, exactly as
// writing the host's text to a UTF-8 file would.  Values nested deeper than
// the writer's own limit are handed to the host's json.dumps, which succeeds or
// raises its RecursionError as it would for the caller.  Each thread keeps the
// writer's largest output block (up to 2 GiB; pages past 64 MiB are left for
// the system to take back when it runs short of memory) for its next call.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>
#include <string_view>

namespace brivane::bridge {

namespace nb = nanobind;

struct DumpOptions {
    int indent = -1;            // -1: None (one line); >= 0: that many blanks per level
    bool ensure_ascii = true;
    bool sort_keys = false;
    bool default_str = false;   // default=str: objects of other types are written as str(obj)
    bool allow_nan = true;
    // separators: None gives (", ", ": ") without indent and (",", ": ") with one.
    const char* item_sep = nullptr;
    const char* key_sep = nullptr;
};

// Named option sets, each the json.dumps call in its comment.
inline DumpOptions dump_compact() { return {}; }                        // json.dumps(v)
inline DumpOptions dump_indent2() { DumpOptions o; o.indent = 2; return o; }  // json.dumps(v, indent=2)
inline DumpOptions dump_sorted() { DumpOptions o; o.sort_keys = true; return o; }

// Serialise; raises the host's errors (TypeError "Object of type X is not JSON
// serializable", ValueError "Circular reference detected", RecursionError).
std::string json_dumps(nb::handle obj, const DumpOptions& opt = {});
// The same as a bytes object, written in place (no copy of the text).
nb::bytes json_dumps_bytes(nb::handle obj, const DumpOptions& opt = {});
// The text json_dumps writes for `obj` when indented, its lines indented
// further as at nesting `level` (the value as an item of `level` containers),
// put in `out`: only for a value made of exact dicts with str keys, lists,
// str, bool, None, ints that fit in 64 bits and finite floats, with the
// default separators and no key sorting.  False for anything else (the caller
// writes it with json_dumps).  Calls no host code and touches no reference
// count, no host allocator and no error state, so it may run on a native
// thread while the thread holding the GIL waits and keeps `obj` unchanged;
// throws std::bad_alloc when out of memory.
bool json_dumps_plain(PyObject* obj, const DumpOptions& opt, size_t level, std::string& out);
// Serialise and hand the text to `use` where it was written (the thread's
// kept output block), with no copy of its own: for writing a whole file from
// it.  `use` may release the GIL; the view is valid only during the call.
void json_dumps_with(nb::handle obj, const DumpOptions& opt, const std::function<void(std::string_view)>& use);
// The same as a str, made from the writer's kept block.
inline nb::str json_dumps_str(nb::handle obj, const DumpOptions& opt = {}) {
    nb::str out;
    json_dumps_with(obj, opt, [&](std::string_view s) { out = nb::str(s.data(), s.size()); });
    return out;
}

// repr() of a finite float appended to `out`, as the writer puts it into JSON
// text; needs no GIL.
void append_float_repr(std::string& out, double x);

// Parse UTF-8 text: the result (or error) of json.loads on the bytes decoded
// strictly as UTF-8, the way a file opened with encoding="utf-8" is read.
// Invalid UTF-8 raises the host's UnicodeDecodeError; a byte order mark is the
// host's JSONDecodeError ("Unexpected UTF-8 BOM ...").
nb::object json_loads(std::string_view text);
// The same for the bytes of a file the host reads in text mode: its errors
// are those of json.loads on the text with line ends translated (CR LF and
// CR read as LF), so positions count characters as the host reads them.
nb::object json_loads_text_file(std::string_view bytes);
// Parse a str.
nb::object json_loads_str(nb::handle str);

}  // namespace brivane::bridge
