// Text and paths as the host has them: UTF-8 and str conversions, the file
// system's encoding, and the host's own text operations on a str.  GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

namespace brivane::bridge {

namespace nb = nanobind;

// UTF-8 of a str, raising the host's UnicodeEncodeError for lone surrogates.
std::string utf8_of(nb::handle str);
// str(obj) as UTF-8, never failing on odd characters (backslash escapes).
std::string text_of(nb::handle obj);
// A str made from UTF-8 (ASCII) bytes.
nb::str str_of(std::string_view utf8);

// Host path text <-> bytes for the file system (os.fsencode / os.fsdecode).
// fs_encode gives nullopt when the text cannot name a file (unencodable, or
// holding a NUL); fs_encode_or_raise raises the host's UnicodeEncodeError.
std::optional<std::string> fs_encode(nb::handle str);
std::string fs_encode_or_raise(nb::handle str);
nb::str fs_decode(std::string_view bytes);
// os.fsencode of a path-like object (str, bytes or os.PathLike): its bytes.
std::string fs_encode_path(nb::handle path_like);
// `dir` + "/" + `name` ("/" not doubled).
std::string join_path(const std::string& dir, std::string_view name);

// str(obj) (an exact str is itself).
nb::str text_form(nb::handle obj);
// len(str(obj)).
Py_ssize_t text_length(nb::handle obj);

// Host text operations on an exact str, each the host's own.
// s.strip(ch) (ch one ASCII character); the same object when nothing is removed.
nb::str strip_char(nb::handle s, char ch);
// s.split(ch): empty pieces stay in place ("" gives [""]).
nb::list split_char(nb::handle s, char ch);
// s.rpartition(ch)[2] (the whole text when ch is absent).
nb::str after_last(nb::handle s, char ch);
// s.partition(ch)[0] (the whole text when ch is absent).
nb::str before_first(nb::handle s, char ch);

// True when the str holds a control character (Unicode category Cc: U+0000..U+001F, U+007F..U+009F).
bool has_control(nb::handle str);

// A str made from NUL-terminated UTF-8.
inline nb::str str_of(const char* utf8) { return str_of(std::string_view(utf8)); }

}  // namespace brivane::bridge
