// Text forms shared by the retriever's areas.
#include "quembly.h"

#include "bridge/py.h"
#include "bridge/text.h"

namespace brivane::quembly {

namespace br = brivane::bridge;

// ASCII strings are copied as they are, one byte per character. Others go code point by code
// point, since a Python string may hold lone surrogates, for which strict UTF-8 has no form.
void wtf8_append_of(std::string& out, nb::handle str) {
    PyObject* o = str.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const void* data = PyUnicode_DATA(o);
    if (PyUnicode_IS_ASCII(o)) {
        out.append(static_cast<const char*>(data), static_cast<size_t>(n));
        return;
    }
    int kind = PyUnicode_KIND(o);
    // Two bytes per code point is a guess, not a limit; text needing three or four bytes makes the
    // string grow.
    out.reserve(out.size() + static_cast<size_t>(n) * 2);
    for (Py_ssize_t i = 0; i < n; ++i) core::append_wtf8(out, PyUnicode_READ(kind, data, i));
}

std::string wtf8_of(nb::handle str) {
    std::string out;
    wtf8_append_of(out, str);
    return out;
}

// Counts the bytes that start a character. Continuation bytes have the form 10xxxxxx, so "é" (C3
// A9) counts once.
size_t cp_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char b : s)
        if ((b & 0xC0) != 0x80) ++n;
    return n;
}

void append_lower_of(std::string& out, nb::handle str) {
    PyObject* o = str.ptr();
    if (PyUnicode_IS_ASCII(o)) {
        const std::string_view p = br::ascii_text(o);
        const size_t at = out.size();
        out.resize(at + p.size());
        for (size_t i = 0; i < p.size(); ++i) out[at + i] = br::ascii_lower(p[i]);
        return;
    }
    // Outside ASCII, lower-casing can change the length: Python turns "İ" into two code points. It
    // can't be done in place.
    wtf8_append_of(out, br::lower(str));
}

bool re_word(char32_t c) { return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }
// Narrower than the digits `re_word` accepts: "²" is alphanumeric but not decimal.
bool re_digit(char32_t c) { return Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c)); }
bool re_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

nb::str escape_controls(nb::handle text) {
    std::u32string s = br::to_u32(text);
    auto is_control = [](char32_t c) {
        return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029;
    };
    bool any = false;
    for (char32_t c : s)
        if (is_control(c)) {
            any = true;
            break;
        }
    // Text without control characters comes back as the same object, with no copy made.
    if (!any) return nb::borrow<nb::str>(text);
    static const char* hex = "0123456789abcdef";
    std::u32string out;
    out.reserve(s.size() + 8);
    for (char32_t c : s) {
        if (!is_control(c)) {
            out.push_back(c);
            continue;
        }
        out.push_back(U'\\');
        if (c == U'\n') out.push_back(U'n');
        else if (c == U'\r') out.push_back(U'r');
        else if (c == U'\t') out.push_back(U't');
        else if (c < 0x100) {
            out.push_back(U'x');
            out.push_back(static_cast<char32_t>(hex[c >> 4]));
            out.push_back(static_cast<char32_t>(hex[c & 15]));
        } else {
            out.push_back(U'u');
            // Four hex digits from the highest down: U+2028 gives 2, 0, 2, 8.
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(static_cast<char32_t>(hex[(c >> sh) & 15]));
        }
    }
    return br::from_u32(out);
}

}  // namespace brivane::quembly
