// Chunk hash: the content hash of a chunk of source text.
#pragma once

#include <string>
#include <string_view>

namespace brivane::shared {

// SHA-256 hex of the UTF-8 of collapse_ws(text) (' '.join(text.split())).
// Raises the host's UnicodeEncodeError when the collapsed text holds a lone
// surrogate.
std::string chunk_hash(std::u32string_view text);

// chunk_hash of the lines [lines, lines + n) joined with "\n"; `widest`
// receives a code point no narrower than any among them and of the same str
// kind as the widest (0 for none): a bound for PyUnicode_New.
std::string chunk_hash_lines(const std::u32string_view* lines, size_t n, char32_t& widest);

}  // namespace brivane::shared
