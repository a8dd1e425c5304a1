// JSON reader equal to the host's `json.loads`.
//
// Reading is a non-recursive parser over UTF-8 that builds the Python objects
// directly.  Whatever it does not accept (syntax errors, a byte order mark,
// invalid UTF-8, numbers beyond the int digit limit, very deep nesting) is
// parsed again by the host's json.loads, so every error is the host's own.
#include "bridge/json.h"
#include "bridge/internals.h"
#include "bridge/json_internal.h"

#include "core/utf8.h"

#include <Python.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace brivane::bridge {

using namespace json_detail;

namespace {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct Fail {};

// Short ASCII keys seen in one document share one str object.
class KeyCache {
public:
    ~KeyCache() {
        for (PyObject* o : slots_) Py_XDECREF(o);
    }
    PyObject* get(const unsigned char* s, size_t n) {
        if (n > kMaxLen) return make(s, n);
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; ++i) h = (h ^ s[i]) * 16777619u;
        PyObject*& slot = slots_[h & (kSlots - 1)];
        if (slot && static_cast<size_t>(PyUnicode_GET_LENGTH(slot)) == n &&
            std::memcmp(PyUnicode_1BYTE_DATA(slot), s, n) == 0)
            return Py_NewRef(slot);
        PyObject* o = make(s, n);
        Py_XSETREF(slot, Py_NewRef(o));
        return o;
    }
    static PyObject* make(const unsigned char* s, size_t n) {
        PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
        if (!o) throw Fail{};
        std::memcpy(PyUnicode_1BYTE_DATA(o), s, n);
        return o;
    }

private:
    static constexpr size_t kMaxLen = 40;
    static constexpr size_t kSlots = 1024;
    std::array<PyObject*, kSlots> slots_{};
};

class Reader {
public:
    Reader(const char* s, size_t n)
        : p_(reinterpret_cast<const unsigned char*>(s)), end_(p_ + n) {}
    ~Reader() {
        for (PyObject* v : vals_) Py_DECREF(v);
    }

    // The parsed value, or null when the text is not accepted here (no
    // Python error left set).
    PyObject* run() {
        // No Python code runs while the objects are built (str keys only, no
        // hooks), so the cyclic collector is held off until the whole value
        // exists instead of scanning the half-built tree again and again.
        const int gc_was_on = PyGC_Disable();
        PyObject* r = nullptr;
        try {
            r = parse();
        } catch (Fail&) {
            PyErr_Clear();
        }
        if (gc_was_on) PyGC_Enable();
        return r;
    }

private:
    struct Frame {
        size_t base;  // first item (arrays) or key (objects: key, value, key, ...) in vals_
        bool dict;
    };

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    void expect(unsigned char c) {
        if (p_ >= end_ || *p_ != c) throw Fail{};
        ++p_;
    }

    void literal(const char* word, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) throw Fail{};
        p_ += n;
    }

    static PyObject* checked(PyObject* o) {
        if (!o) throw Fail{};
        return o;
    }

    // `"key" :` of an object member, leaving the key on the value stack.
    void member_key() {
        if (p_ >= end_ || *p_ != '"') throw Fail{};
        vals_.push_back(string(true));
        skip_ws();
        expect(':');
        skip_ws();
    }

    PyObject* parse() {
        skip_ws();
        for (;;) {
            if (p_ >= end_) throw Fail{};
            PyObject* v = nullptr;
            switch (*p_) {
                case '{':
                    ++p_;
                    skip_ws();
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                        v = checked(PyDict_New());
                        break;
                    }
                    if (frames_.size() >= kMaxDepth) throw Fail{};
                    frames_.push_back({vals_.size(), true});
                    member_key();
                    continue;
                case '[':
                    ++p_;
                    skip_ws();
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                        v = checked(PyList_New(0));
                        break;
                    }
                    if (frames_.size() >= kMaxDepth) throw Fail{};
                    frames_.push_back({vals_.size(), false});
                    continue;
                case '"':
                    v = string(false);
                    break;
                case 't':
                    literal("true", 4);
                    v = Py_NewRef(Py_True);
                    break;
                case 'f':
                    literal("false", 5);
                    v = Py_NewRef(Py_False);
                    break;
                case 'n':
                    literal("null", 4);
                    v = Py_NewRef(Py_None);
                    break;
                case 'N':
                    literal("NaN", 3);
                    v = checked(PyFloat_FromDouble(Py_NAN));
                    break;
                case 'I':
                    literal("Infinity", 8);
                    v = checked(PyFloat_FromDouble(Py_INFINITY));
                    break;
                case '-':
                    if (end_ - p_ > 1 && p_[1] == 'I') {
                        literal("-Infinity", 9);
                        v = checked(PyFloat_FromDouble(-Py_INFINITY));
                        break;
                    }
                    v = number();
                    break;
                default:
                    if (!is_digit(*p_)) throw Fail{};
                    v = number();
                    break;
            }
            // Hand the value to its container, closing every container that ends here.
            for (;;) {
                if (frames_.empty()) {
                    skip_ws();
                    if (p_ != end_) {
                        Py_DECREF(v);
                        throw Fail{};
                    }
                    return v;
                }
                Frame& f = frames_.back();
                vals_.push_back(v);
                skip_ws();
                if (p_ >= end_) throw Fail{};
                if (*p_ == ',') {
                    ++p_;
                    skip_ws();
                    if (f.dict) member_key();
                    break;
                }
                if (f.dict) {
                    if (*p_ != '}') throw Fail{};
                    ++p_;
                    v = make_dict(f.base);
                } else {
                    if (*p_ != ']') throw Fail{};
                    ++p_;
                    const size_t n = vals_.size() - f.base;
                    v = checked(PyList_New(static_cast<Py_ssize_t>(n)));
                    for (size_t i = 0; i < n; ++i)
                        PyList_SET_ITEM(v, static_cast<Py_ssize_t>(i), vals_[f.base + i]);
                    vals_.resize(f.base);
                }
                frames_.pop_back();
            }
        }
    }

    // The object of the key/value pairs from vals_[base], made at its final
    // size; a repeated key keeps its first position and takes the last value.
    PyObject* make_dict(size_t base) {
        const size_t n = (vals_.size() - base) / 2;
        PyObject* d = internals::dict_presized(static_cast<Py_ssize_t>(n));
        bool ok = d != nullptr;
        for (size_t i = base; ok && i < vals_.size(); i += 2) ok = PyDict_SetItem(d, vals_[i], vals_[i + 1]) == 0;
        for (size_t i = base; i < vals_.size(); ++i) Py_DECREF(vals_[i]);
        vals_.resize(base);
        if (!ok) {
            Py_XDECREF(d);
            throw Fail{};
        }
        return d;
    }

    PyObject* number() {
        const unsigned char* s = p_;
        if (*p_ == '-') ++p_;
        if (p_ >= end_) throw Fail{};
        if (*p_ == '0') {
            ++p_;
        } else if (is_digit(*p_)) {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        } else {
            throw Fail{};
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) throw Fail{};
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) throw Fail{};
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        const char* b = reinterpret_cast<const char*>(s);
        const size_t n = static_cast<size_t>(p_ - s);
        if (!is_float) {
            const bool neg = *s == '-';
            if (n - neg <= 18) {
                long long x = 0;
                for (const unsigned char* q = s + neg; q < p_; ++q) x = x * 10 + (*q - '0');
                return checked(PyLong_FromLongLong(neg ? -x : x));
            }
            std::string t(b, n);
            // Past the host's digit limit this fails and the host raises its ValueError.
            return checked(PyLong_FromString(t.c_str(), nullptr, 10));
        }
        double d = 0;
        auto r = std::from_chars(b, b + n, d);
        if (r.ec != std::errc() || r.ptr != b + n) {
            // Overflow and underflow: float(text) gives inf or a (signed) zero.
            std::string t(b, n);
            d = PyOS_string_to_double(t.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw Fail{};
        }
        return checked(PyFloat_FromDouble(d));
    }

    // Bytes of a run that need no care: ASCII, not '"', '\\' or a control character.
    // (plain_text_word: the same, non-ASCII bytes allowed.)  A false "no" only
    // sends the caller to its byte loop.
    static bool plain_text_word(uint64_t w) {
        constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
        if (((w - ones * 0x20) & ~w & highs) != 0) return false;  // a byte < 0x20
        return !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
    }
    static bool plain_word(uint64_t w) { return (w & 0x8080808080808080ull) == 0 && plain_text_word(w); }

    PyObject* string(bool key) {
        ++p_;  // opening quote
        const unsigned char* s = p_;
        while (end_ - p_ >= 8) {
            uint64_t w;
            std::memcpy(&w, p_, 8);
            if (!plain_word(w)) break;
            p_ += 8;
        }
        while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
        if (p_ >= end_) throw Fail{};
        if (*p_ == '"') {
            const size_t n = static_cast<size_t>(p_ - s);
            ++p_;
            return key ? keys_.get(s, n) : KeyCache::make(s, n);
        }
        if (*p_ >= 0x80) {
            // Non-ASCII text without escapes: the host's own UTF-8 decoder.
            const unsigned char* first = p_;
            while (end_ - p_ >= 8) {
                uint64_t w;
                std::memcpy(&w, p_, 8);
                if (!plain_text_word(w)) break;
                p_ += 8;
            }
            while (p_ < end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
            if (p_ < end_ && *p_ == '"') {
                PyObject* o = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(s), p_ - s, "strict");
                ++p_;
                return checked(o);
            }
            p_ = first;
        }
        return string_slow(s);
    }

    uint32_t hex4() {
        if (end_ - p_ < 4) throw Fail{};
        uint32_t c = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) throw Fail{};
            c = (c << 4) | static_cast<uint32_t>(h);
        }
        p_ += 4;
        return c;
    }

    // One escape sequence after its backslash at p_ (a \u high surrogate
    // followed by an escaped low one joins it).
    uint32_t escape() {
        if (end_ - p_ < 2) throw Fail{};
        const unsigned char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"': return '"';
            case '\\': return '\\';
            case '/': return '/';
            case 'b': return '\b';
            case 'f': return '\f';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'u': {
                uint32_t c = hex4();
                // A high surrogate joins a following escaped low one; any
                // other surrogate stays as it is.
                if (c >= 0xd800 && c <= 0xdbff && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                    const unsigned char* save = p_;
                    p_ += 2;
                    uint32_t c2 = hex4();
                    if (c2 >= 0xdc00 && c2 <= 0xdfff) c = 0x10000 + ((c - 0xd800) << 10) + (c2 - 0xdc00);
                    else p_ = save;
                }
                return c;
            }
            default:
                throw Fail{};
        }
    }

    // A string with escapes or non-ASCII text; p_ is at the first such byte
    // and `s` at the start of the string's text.  Decoded into 16-bit units
    // (plain runs 16 bytes at a time); a character beyond U+FFFF restarts the
    // string with 32-bit units.
    PyObject* string_slow(const unsigned char* s) {
        const unsigned char* const first = p_;
        const size_t n0 = static_cast<size_t>(p_ - s);
        if (u16_.size() < n0 + 64) u16_.resize(2 * (n0 + 64));
        uint16_t* o = u16_.data();
        for (size_t i = 0; i < n0; ++i) o[i] = s[i];
        o += n0;
        uint32_t maxc = 0x7f;
        for (;;) {
            if (static_cast<size_t>(u16_.data() + u16_.size() - o) < 32) {
                const size_t used = static_cast<size_t>(o - u16_.data());
                u16_.resize(2 * u16_.size());
                o = u16_.data() + used;
            }
            if (p_ >= end_) throw Fail{};
#if defined(__SSE2__)
            if (end_ - p_ >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
                const __m128i bad = _mm_or_si128(
                    _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),  // controls and bytes >= 0x80
                    _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
                const __m128i zero = _mm_setzero_si128();
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
                const unsigned n = mask ? static_cast<unsigned>(__builtin_ctz(mask)) : 16;
                o += n;
                p_ += n;
                if (n == 16) continue;
            }
#endif
            uint32_t c = *p_;
            if (c == '"') {
                ++p_;
                break;
            }
            if (c < 0x20) throw Fail{};  // strict: raw control characters refused
            if (c == '\\') {
                c = escape();
            } else if (c < 0x80) {
                ++p_;
            } else {
                c = utf8_char();
            }
            if (c > 0xffff) {
                p_ = first;
                return string_ucs4(s);
            }
            if (c > maxc) maxc = c;
            *o++ = static_cast<uint16_t>(c);
        }
        const Py_ssize_t n = o - u16_.data();
        PyObject* r = checked(PyUnicode_New(n, maxc));
        if (PyUnicode_KIND(r) == PyUnicode_1BYTE_KIND) {
            Py_UCS1* d = PyUnicode_1BYTE_DATA(r);
            for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS1>(u16_[static_cast<size_t>(i)]);
        } else {
            std::memcpy(PyUnicode_2BYTE_DATA(r), u16_.data(), static_cast<size_t>(n) * 2);
        }
        return r;
    }

    // string_slow for text with characters beyond U+FFFF.
    PyObject* string_ucs4(const unsigned char* s) {
        buf_.assign(s, p_);
        uint32_t maxc = 0x7f;
        for (;;) {
            if (p_ >= end_) throw Fail{};
            uint32_t c = *p_;
            if (c == '"') {
                ++p_;
                break;
            }
            if (c < 0x20) throw Fail{};
            if (c == '\\') c = escape();
            else if (c < 0x80) ++p_;
            else c = utf8_char();
            if (c > maxc) maxc = c;
            buf_.push_back(c);
        }
        const Py_ssize_t n = static_cast<Py_ssize_t>(buf_.size());
        PyObject* o = checked(PyUnicode_New(n, maxc));
        switch (PyUnicode_KIND(o)) {
            case PyUnicode_1BYTE_KIND: {
                Py_UCS1* d = PyUnicode_1BYTE_DATA(o);
                for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS1>(buf_[i]);
                break;
            }
            case PyUnicode_2BYTE_KIND: {
                Py_UCS2* d = PyUnicode_2BYTE_DATA(o);
                for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<Py_UCS2>(buf_[i]);
                break;
            }
            default:
                std::memcpy(PyUnicode_4BYTE_DATA(o), buf_.data(), static_cast<size_t>(n) * 4);
                break;
        }
        return o;
    }

    // One UTF-8 encoded character (strict: no overlong forms, no surrogates).
    uint32_t utf8_char() {
        const unsigned char c = *p_;
        size_t len;
        uint32_t cp;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            throw Fail{};
        }
        if (static_cast<size_t>(end_ - p_) < len) throw Fail{};
        if (p_[1] < lo || p_[1] > hi) throw Fail{};
        cp = (cp << 6) | (p_[1] & 0x3f);
        for (size_t i = 2; i < len; ++i) {
            if ((p_[i] & 0xc0) != 0x80) throw Fail{};
            cp = (cp << 6) | (p_[i] & 0x3f);
        }
        p_ += len;
        return cp;
    }

    const unsigned char* p_;
    const unsigned char* end_;
    std::vector<PyObject*> vals_;
    std::vector<Frame> frames_;
    std::vector<uint32_t> buf_;
    std::vector<uint16_t> u16_;
    KeyCache keys_;
};

nb::object host_loads(PyObject* text) {
    PyObject* fn = host_json("loads");
    PyObject* r = PyObject_CallOneArg(fn, text);
    Py_DECREF(fn);
    if (!r) throw_py();
    return nb::steal(r);
}

}  // namespace

namespace {

nb::object loads_utf8(std::string_view text, bool text_file) {
    try {
        Reader r(text.data(), text.size());
        if (PyObject* v = r.run()) return nb::steal(v);
        // Decode as a UTF-8 file would be read (strict), then let the host raise.
        PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (!s) throw_py();
        nb::object str = nb::steal(s);
        if (text_file && text.find('\r') != std::string_view::npos) {
            // Line ends as a file read in text mode gives them (CR LF, then a lone CR).
            for (const char* from : {"\r\n", "\r"}) {
                PyObject* t = PyUnicode_Replace(str.ptr(), nb::str(from).ptr(), nb::str("\n").ptr(), -1);
                if (!t) throw_py();
                str = nb::steal(t);
            }
        }
        return host_loads(str.ptr());
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
}

}  // namespace

nb::object json_loads(std::string_view text) { return loads_utf8(text, false); }

nb::object json_loads_text_file(std::string_view bytes) { return loads_utf8(bytes, true); }

nb::object json_loads_str(nb::handle str) {
    try {
        PyObject* s = str.ptr();
        if (PyUnicode_Check(s)) {
            if (PyUnicode_IS_ASCII(s)) {
                Reader r(static_cast<const char*>(PyUnicode_DATA(s)),
                         static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
                if (PyObject* v = r.run()) return nb::steal(v);
            } else if (PyObject* b = PyUnicode_AsUTF8String(s)) {
                nb::object bytes = nb::steal(b);
                Reader r(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
                if (PyObject* v = r.run()) return nb::steal(v);
            } else {
                PyErr_Clear();  // lone surrogates: the host reads them
            }
        }
        return host_loads(s);
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
}

}  // namespace brivane::bridge
