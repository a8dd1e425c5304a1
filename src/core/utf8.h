// UTF-8 helpers shared by the text rules, the JSON writer and the file hashers.
#pragma once

#include <cstddef>
#include <string>

namespace brivane::core {

// Append code point `c` as generalised UTF-8: UTF-8 in which a lone
// surrogate is written like any other BMP code point.
inline void append_wtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Append the UTF-8 form of code point `c`; false (nothing appended) for a
// surrogate, which has no UTF-8 form.
inline bool append_utf8(std::string& out, char32_t c) {
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    append_wtf8(out, c);
    return true;
}

// Length of the well-formed sequence a lead byte opens (2 to 4), with the
// allowed range of its second byte; 0 when `lead` opens none (ASCII included).
inline size_t utf8_sequence(unsigned char lead, unsigned& lo, unsigned& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
        return 4;
    }
    return 0;
}

}  // namespace brivane::core
