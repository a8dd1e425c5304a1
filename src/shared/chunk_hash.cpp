#include "shared/chunk_hash.h"

#include "bridge/py.h"
#include "bridge/text.h"
#include "core/sha256.h"

namespace brivane::shared {

std::string chunk_hash(std::u32string_view text) {
    std::u32string collapsed = bridge::collapse_ws(text);
    std::string utf8;
    if (!bridge::utf8_encode(collapsed, utf8)) utf8 = bridge::utf8_of(bridge::from_u32(collapsed));  // raises the host's UnicodeEncodeError
    return core::sha256_hex(utf8);
}

}  // namespace brivane::shared
