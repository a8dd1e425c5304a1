#include "shared/chunk_hash.h"

#include "bridge/py.h"
#include "bridge/text.h"
#include "core/sha256.h"

#include <stdexcept>

namespace brivane::shared {

std::string chunk_hash(std::u32string_view text) {
    // One pass: white-space runs collapse to one space (none at either end)
    // and the rest goes to the digest as UTF-8, through a fixed buffer.
    // White space is the host's str.isspace (Py_UNICODE_ISSPACE, a table for
    // ASCII).
    core::Sha256 digest;
    char buf[1 << 14];
    char* const end = buf + sizeof buf - 4;  // room for one more code point
    char* p = buf;
    bool any = false, pending = false;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        char32_t c = text[i];
        if (c < 0x80 && !Py_UNICODE_ISSPACE(c) && p < end) {
            // A run of ASCII that is not white space, copied as it is.
            if (pending) *p++ = ' ';
            pending = false;
            any = true;
            char* const stop = buf + sizeof buf - 1;
            *p++ = static_cast<char>(c);
            while (i + 1 < n && p < stop) {
                char32_t d = text[i + 1];
                if (d >= 0x80 || Py_UNICODE_ISSPACE(d)) break;
                *p++ = static_cast<char>(d);
                ++i;
            }
            continue;
        }
        if (Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c))) {
            pending = any;
            continue;
        }
        if (p >= end) {
            digest.update(std::string_view(buf, static_cast<size_t>(p - buf)));
            p = buf;
        }
        if (pending) *p++ = ' ';
        pending = false;
        any = true;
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
    digest.update(std::string_view(buf, static_cast<size_t>(p - buf)));
    return digest.hex();
}

}  // namespace brivane::shared
