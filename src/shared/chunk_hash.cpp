#include "shared/chunk_hash.h"

#include "bridge/py.h"
#include "bridge/text.h"
#include "core/sha256.h"

#include <stdexcept>

namespace brivane::shared {

namespace {

// ASCII white space as the host's str.isspace sees it.
constexpr bool ascii_space(unsigned c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

}  // namespace

std::string chunk_hash(std::u32string_view text) {
    // One pass: white-space runs collapse to one space (none at either end)
    // and the rest goes to the digest as UTF-8, through a fixed buffer.
    // White space is the host's str.isspace (Py_UNICODE_ISSPACE).  A run's
    // space is written when the next character that is not white space
    // comes, so the buffer never ends in a space that may yet be dropped.
    // ASCII, nearly all of source text, takes no branch on its class: every
    // character writes a space and itself (the next one writes over what is
    // not kept) and moves the end by what is kept.
    core::Sha256 digest;
    char buf[1 << 14];
    constexpr size_t kFlushAt = sizeof buf - 8;  // room for a space and one code point
    size_t p = 0;
    size_t any = 0;      // 1 once something is written
    size_t pending = 0;  // 1 when a run of white space waits for its space
    for (const char32_t c : text) {
        if (p > kFlushAt) {
            digest.update(std::string_view(buf, p));
            p = 0;
        }
        if (c < 0x80) {
            const size_t ws = ascii_space(c);
            buf[p] = ' ';
            buf[p + pending] = static_cast<char>(c);
            p += (1 + pending) & (ws - 1);  // 0 for white space
            pending = ws & any;
            any |= ws ^ 1;
            continue;
        }
        if (Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c))) {
            pending = any;
            continue;
        }
        if (pending) buf[p++] = ' ';
        pending = 0;
        any = 1;
        if (c < 0x800) {
            buf[p++] = static_cast<char>(0xC0 | (c >> 6));
            buf[p++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) {
                // A lone surrogate has no UTF-8: the host's encoder raises its error.
                std::u32string collapsed = bridge::collapse_ws(text);
                bridge::utf8_of(bridge::from_u32(collapsed));
                throw std::logic_error("a surrogate that the host encodes");  // not reached
            }
            buf[p++] = static_cast<char>(0xE0 | (c >> 12));
            buf[p++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[p++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            buf[p++] = static_cast<char>(0xF0 | (c >> 18));
            buf[p++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            buf[p++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            buf[p++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    digest.update(std::string_view(buf, p));
    return digest.hex();
}

}  // namespace brivane::shared
