#include "shared/chunk_hash.h"

#include "bridge/py.h"
#include "bridge/text.h"
#include "core/sha256.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace brivane::shared {

namespace {

// White-space runs collapsed to one space (none at either end), the rest
// given to the digest as UTF-8 through a fixed buffer.  White space is the
// host's str.isspace (Py_UNICODE_ISSPACE).  A run's space is written when
// the next character that is not white space comes, so the buffer never ends
// in a space that may yet be dropped.  ASCII, nearly all of source text,
// takes no branch on its class: every character writes a space and itself
// (the next one writes over what is not kept) and moves the end by what is
// kept.
class Collapser {
public:
    // Feeds `text`; false at a lone surrogate (which has no UTF-8).
    bool feed(std::u32string_view text) {
        // Locals: the byte stores into the buffer could otherwise alias the
        // members and force them back to memory at every character.
        char* const buf = buf_;
        size_t p = p_, any = any_, pending = pending_;
        char32_t wide = widest_;
        bool ok = true;
        const char32_t* q = text.data();
        const char32_t* const end = q + text.size();
        while (q < end) {
            // A run of characters that fits the buffer (five bytes each at most).
            if (p > kFlushAt) {
                digest_.update(std::string_view(buf, p));
                p = 0;
            }
            const char32_t* const stop = q + std::min<size_t>(static_cast<size_t>(end - q), (kFlushAt - p) / 5 + 1);
            for (; q < stop; ++q) {
            const char32_t c = *q;
            wide |= c;  // the same str kind as the widest code point
            if (c < 0x80) {
                const size_t ws = kAsciiSpace[c];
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
                    ok = false;
                    break;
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
            if (!ok) break;
        }
        p_ = p;
        any_ = any;
        pending_ = pending;
        widest_ = std::min<char32_t>(wide, 0x10FFFF);
        return ok;
    }
    // A line break between two fed texts.
    void blank() { pending_ = any_; }
    // At least the widest code point fed, of the same str kind (see feed).
    char32_t widest() const { return widest_; }
    std::string hex() {
        digest_.update(std::string_view(buf_, p_));
        return digest_.hex();
    }

private:
    // ASCII white space of str.isspace.
    static constexpr std::array<uint8_t, 128> kAsciiSpace = [] {
        std::array<uint8_t, 128> t{};
        for (unsigned c = 0; c < 128; ++c) t[c] = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
        return t;
    }();
    core::Sha256 digest_;
    char buf_[1 << 14];
    static constexpr size_t kFlushAt = sizeof buf_ - 8;  // room for a space and one code point
    size_t p_ = 0;
    size_t any_ = 0;      // 1 once something is written
    size_t pending_ = 0;  // 1 when a run of white space waits for its space
    char32_t widest_ = 0;
};

// The host's UnicodeEncodeError for text whose collapsed form holds a lone surrogate.
[[noreturn]] void raise_surrogate(std::u32string_view text) {
    std::u32string collapsed = bridge::collapse_ws(text);
    bridge::utf8_of(bridge::from_u32(collapsed));
    throw std::logic_error("a surrogate that the host encodes");  // not reached
}

}  // namespace

std::string chunk_hash(std::u32string_view text) {
    Collapser c;
    if (!c.feed(text)) raise_surrogate(text);
    return c.hex();
}

std::string chunk_hash_lines(const std::u32string_view* lines, size_t n, char32_t& widest) {
    Collapser c;
    for (size_t i = 0; i < n; ++i) {
        if (i) c.blank();
        if (!c.feed(lines[i])) raise_surrogate(bridge::join_lines(lines, n));
    }
    widest = c.widest();
    return c.hex();
}

}  // namespace brivane::shared
