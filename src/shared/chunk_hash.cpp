#include "shared/chunk_hash.h"

#include "bridge/py.h"
#include "bridge/text.h"
#include "core/sha256.h"

#include <memory>
#include <stdexcept>

namespace brivane::shared {

std::string chunk_hash(std::u32string_view text) {
    // One pass: white-space runs collapse to one space (none at either end)
    // and the rest is written as UTF-8 directly.  White space is the host's
    // str.isspace (Py_UNICODE_ISSPACE, a table for ASCII).
    std::unique_ptr<char[]> buf(new char[text.size() * 4 + 1]);
    char* const start = buf.get();
    char* p = start;
    bool pending = false;
    for (char32_t c : text) {
        if (Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c))) {
            pending = p != start;
            continue;
        }
        if (pending) *p++ = ' ';
        pending = false;
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                // A lone surrogate has no UTF-8: the host's encoder raises its error.
                std::u32string collapsed = bridge::collapse_ws(text);
                bridge::utf8_of(bridge::from_u32(collapsed));
                throw std::logic_error("a surrogate that the host encodes");  // not reached
            }
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return core::sha256_hex(std::string_view(start, static_cast<size_t>(p - start)));
}

}  // namespace brivane::shared
