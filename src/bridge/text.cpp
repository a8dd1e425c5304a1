/*
 * Converts between Python str and UTF-32 and applies Python's text rules to the code points in
 * between. Character tests use the interpreter's Unicode tables, and lower-casing of non-ASCII
 * text makes a round trip through a host str. The splitters return views into the caller's text,
 * which must outlive them, while joining, collapsing and id cleaning build new strings.
 */
#include "bridge/text.h"

#include "bridge/internals.h"
#include "bridge/py.h"

#include "core/utf8.h"

namespace brivane::bridge {

std::u32string to_u32(nb::handle str) {
    PyObject* o = str.ptr();
    if (!PyUnicode_Check(o)) throw nb::type_error("expected str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    std::u32string out;
    out.resize(static_cast<size_t>(n));
    // A str stores all its characters at one width, 1, 2 or 4 bytes, so each branch widens one
    // code point per element and no surrogate pairs need joining.
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    if (kind == PyUnicode_1BYTE_KIND) {
        auto* p = static_cast<const Py_UCS1*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    } else if (kind == PyUnicode_2BYTE_KIND) {
        auto* p = static_cast<const Py_UCS2*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    } else {
        auto* p = static_cast<const Py_UCS4*>(data);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = p[i];
    }
    return out;
}

nb::str from_u32(std::u32string_view s) {
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

bool is_space(char32_t c) { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }
bool is_linebreak(char32_t c) { return Py_UNICODE_ISLINEBREAK(static_cast<Py_UCS4>(c)); }
bool is_alnum(char32_t c) { return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)); }

// Cuts at each code point `brk` accepts; "a\r\n\nb\n" gives "a", "" and "b", because the loop ends
// once the last boundary is consumed.
template <class Pred>
static std::vector<std::u32string_view> split_at(std::u32string_view s, Pred brk) {
    std::vector<std::u32string_view> lines;
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t j = i;
        while (j < n && !brk(s[j])) ++j;
        lines.push_back(s.substr(i, j - i));
        if (j < n) {
            // CR LF is skipped as one boundary; stepping by one would yield an extra empty line
            // between the two.
            if (s[j] == U'\r' && j + 1 < n && s[j + 1] == U'\n') j += 2;
            else j += 1;
        }
        i = j;
    }
    return lines;
}

std::vector<std::u32string_view> split_lines(std::u32string_view s) {
    // ASCII is decided inline to spare the table lookup; 0x1F is left out, as it is no line
    // boundary.
    return split_at(s, [](char32_t c) { return c < 128 ? (c == U'\n' || c == U'\r' || (c >= 0x0B && c <= 0x0C) || (c >= 0x1C && c <= 0x1E))
                                                   : is_linebreak(c); });
}

std::vector<std::u32string_view> split_source_lines(std::u32string_view s) {
    return split_at(s, [](char32_t c) { return c == U'\n' || c == U'\r'; });
}

std::u32string join_lines(const std::u32string_view* lines, size_t n) {
    // Starts at n to leave room for the separators, one more than the n - 1 written.
    size_t total = n;
    for (size_t i = 0; i < n; ++i) total += lines[i].size();
    std::u32string out;
    out.reserve(total);
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(U'\n');
        out.append(lines[i]);
    }
    return out;
}

std::u32string collapse_ws(std::u32string_view s) {
    std::u32string out;
    out.reserve(s.size());
    bool pending = false;
    for (char32_t c : s) {
        if (is_space(c)) {
            // White space is only noted here and written before the next visible character, so
            // leading and trailing runs vanish: "  a \t b " gives "a b".
            pending = !out.empty();
        } else {
            if (pending) out.push_back(U' ');
            pending = false;
            out.push_back(c);
        }
    }
    return out;
}

bool utf8_encode(std::u32string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (char32_t c : s)
        if (!core::append_utf8(out, c)) return false;
    return true;
}

// Replaces one for one, so the length stays the same: "é/1" becomes "é_1".
std::u32string safe_id_u32(std::u32string_view id) {
    std::u32string out(id);
    for (auto& c : out)
        if (!(c == U'-' || c == U'_' || is_alnum(c))) c = U'_';
    return out;
}

nb::str safe_id(nb::handle id, const char* argname) {
    // Must come first: PyUnicode_GET_LENGTH below is valid only on a str.
    if (!PyUnicode_Check(id.ptr())) {
        std::string msg = "Argument '";
        msg += argname;
        msg += "' has incorrect type (expected str, got ";
        msg += internals::type_short_name(Py_TYPE(id.ptr()));
        msg += ")";
        throw nb::type_error(msg.c_str());
    }
    if (PyUnicode_GET_LENGTH(id.ptr()) == 0) {
        std::string msg = std::string(argname) + " must not be empty";
        throw nb::value_error(msg.c_str());
    }
    return from_u32(safe_id_u32(to_u32(id)));
}

std::u32string lower_u32(std::u32string_view s) {
    bool ascii = true;
    for (char32_t c : s)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) {
        std::u32string out(s);
        for (auto& c : out)
            if (c >= U'A' && c <= U'Z') c += 32;
        return out;
    }
    // The host does this because lower-casing can change the length: U+0130 becomes two code
    // points.
    return to_u32(lower(from_u32(s)));
}

}  // namespace brivane::bridge
