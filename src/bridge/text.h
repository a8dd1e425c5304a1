// Python text rules on code points.
//
// Per-character properties are the host interpreter's own (its Unicode
// database, through the C API), so they equal str.isspace, str.isalnum and
// str.splitlines by construction; the tests still compare every code point.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>


namespace brivane::bridge {

namespace nb = nanobind;

// Code points of a str (lone surrogates included).
std::u32string to_u32(nb::handle str);
nb::str from_u32(std::u32string_view s);

bool is_space(char32_t c);      // str.isspace
bool is_linebreak(char32_t c);  // a line boundary of str.splitlines
bool is_alnum(char32_t c);      // str.isalnum

// An ASCII letter lower-cased (what str.lower() does to ASCII); any other byte as it is.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// str.lower() on code points: ASCII here, anything else through the host (GIL).
std::u32string lower_u32(std::u32string_view s);

// str.splitlines() (boundaries dropped): LF, CR, CR LF, VT, FF, FS, GS, RS,
// NEL, LS, PS; a boundary at the end opens no empty line.
std::vector<std::u32string_view> split_lines(std::u32string_view s);
// The parser's own line rule: LF, CR and CR LF only.
std::vector<std::u32string_view> split_source_lines(std::u32string_view s);

// "\n".join(lines) of [lines, lines + n).
std::u32string join_lines(const std::u32string_view* lines, size_t n);

// ' '.join(s.split()): every run of white space becomes one blank, ends trimmed.
std::u32string collapse_ws(std::u32string_view s);

// UTF-8 of code points; false (and `out` unspecified) when a surrogate is met.
bool utf8_encode(std::u32string_view s, std::string& out);

// Safe id: every code point that is neither alphanumeric nor "-" nor "_"
// becomes "_".  The empty id raises ValueError naming `argname`.
nb::str safe_id(nb::handle id, const char* argname);
std::u32string safe_id_u32(std::u32string_view id);

}  // namespace brivane::bridge
