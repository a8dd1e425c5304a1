// Chunk hash: the content hash of a chunk of source text.
#pragma once

#include <string>
#include <string_view>

namespace brivane::shared {

// SHA-256 hex of the UTF-8 of collapse_ws(text) (' '.join(text.split())).
// Raises the host's UnicodeEncodeError when the collapsed text holds a lone
// surrogate.
std::string chunk_hash(std::u32string_view text);

}  // namespace brivane::shared
