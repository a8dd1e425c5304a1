// JSON writer equal to the host's `json.dumps` (its C accelerator).
//
// Writing walks the value with an explicit stack of open containers, so the
// native stack never grows with the nesting depth; a value nested deeper than
// kMaxDepth is handed to the host's json.dumps, which raises its own
// RecursionError (or succeeds) exactly as a caller of json.dumps would see.
#include "bridge/json.h"
#include "bridge/json_internal.h"
#include "bridge/py.h"

#include "core/float_digits.h"

#include <Python.h>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace brivane::bridge {

using namespace json_detail;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape class of an ASCII byte: 0 plain, else the letter after the backslash
// ('u' for \u00XX).
constexpr std::array<char, 128> make_escape_table() {
    std::array<char, 128> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr std::array<char, 128> kEscape = make_escape_table();

struct LoneSurrogate {};

// Each thread keeps its largest output block (up to kRetainMax) for the next
// call.  Memory the process has already touched is far cheaper to write than
// fresh pages (on a virtual machine the first touch of a page was measured at
// about a hundred times the cost of writing it), so the text is written into
// the kept block and then copied once into a result allocated at its exact
// size, which the allocator serves from memory already in use; a block grown
// anew for every call would be fresh pages each time.  Past kRetainHot the
// block's pages are handed back lazily after each call (MADV_FREE): they stay
// mapped, and cost nothing again, until the system runs short of memory and
// takes them.
struct Scratch {
    char* data = nullptr;
    size_t cap = 0;
    bool busy = false;  // in use by a call further up this thread's stack
    ~Scratch() { std::free(data); }
};
thread_local Scratch tl_scratch;
constexpr size_t kRetainMax = size_t{1} << 31;
constexpr size_t kRetainHot = size_t{1} << 26;

// Lets the system take the block's pages past kRetainHot when it needs
// memory (their content is not needed; a page not taken is written again
// without a fault).
void release_lazily(Scratch& s) {
    if (s.cap <= kRetainHot) return;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    uintptr_t from = (reinterpret_cast<uintptr_t>(s.data) + kRetainHot + page - 1) & ~(page - 1);
    uintptr_t to = (reinterpret_cast<uintptr_t>(s.data) + s.cap) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
}

// The output: one growing block written through a raw cursor.  Callers make
// room with reserve() and then write without further checks.  The block is
// the thread's kept one, or (for a call made from Python code the writer ran,
// such as a __str__ calling json_dumps) one of its own.
class Buffer {
public:
    char* start = nullptr;  // the block
    char* cur = nullptr;
    char* lim = nullptr;

    // `host_errors`: a failed allocation sets the host's MemoryError (GIL
    // held); without, it throws std::bad_alloc (for native threads).
    explicit Buffer(bool host_errors = true) : host_errors_(host_errors) {
        s_ = tl_scratch.busy ? &own_ : &tl_scratch;
        if (s_->cap == 0) reallocate(size_t{1} << 16);
        s_->busy = true;
        start = cur = s_->data;
        lim = s_->data + s_->cap;
    }
    ~Buffer() {
        s_->busy = false;
        if (s_ == &own_) return;  // freed with own_
        if (s_->cap > kRetainMax) {
            std::free(s_->data);
            s_->data = nullptr;
            s_->cap = 0;
        } else {
            release_lazily(*s_);
        }
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void reserve(size_t n) {
        if (static_cast<size_t>(lim - cur) < n) grow(n);
    }
    void append(const char* s, size_t n) {
        reserve(n);
        std::memcpy(cur, s, n);
        cur += n;
    }
    void push(char c) {
        reserve(1);
        *cur++ = c;
    }
    size_t size() const { return static_cast<size_t>(cur - start); }

private:
    // Room for at least n more bytes (geometric growth).
    [[gnu::noinline]] void grow(size_t n) {
        const size_t used = size();
        reallocate(std::max(s_->cap * 2, used + n));
        start = s_->data;
        cur = s_->data + used;
        lim = s_->data + s_->cap;
    }
    void reallocate(size_t cap) {
        char* p = static_cast<char*>(std::realloc(s_->data, cap));
        if (!p) {
            if (!host_errors_) throw std::bad_alloc();
            PyErr_NoMemory();
            throw_py();
        }
        s_->data = p;
        s_->cap = cap;
    }
    bool host_errors_;
    Scratch* s_;
    Scratch own_;
};

// Two lowercase hex digits of each byte value.
constexpr std::array<char, 512> make_hex_pairs() {
    std::array<char, 512> t{};
    for (int i = 0; i < 256; ++i) {
        t[2 * i] = kHex[i >> 4];
        t[2 * i + 1] = kHex[i & 0xf];
    }
    return t;
}
constexpr std::array<char, 512> kHexPairs = make_hex_pairs();

inline char* put_u_escape(char* o, uint32_t c) {
    std::memcpy(o, "\\u", 2);
    std::memcpy(o + 2, kHexPairs.data() + 2 * ((c >> 8) & 0xff), 2);
    std::memcpy(o + 4, kHexPairs.data() + 2 * (c & 0xff), 2);
    return o + 6;
}

// An ASCII character below 0x7f that needs escaping.
inline char* put_ascii_escaped(char* o, uint32_t c) {
    const char e = kEscape[c];
    if (e == 'u') return put_u_escape(o, c);
    o[0] = '\\';
    o[1] = e;
    return o + 2;
}

// True for bytes written as they are by both encoders.
inline bool plain_ascii(uint32_t c) { return c < 0x7f && kEscape[c] == 0; }

// Eight bytes all plain ASCII (no control character, '"', '\\' or byte >= 0x7f).
inline bool plain_word(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    if ((w & highs) != 0) return false;
    if (((w - ones * 0x20) & ~w & highs) != 0) return false;  // a byte < 0x20
    if (has_zero(w ^ (ones * 0x7f))) return false;
    return !has_zero(w ^ (ones * '"')) && !has_zero(w ^ (ones * '\\'));
}

#if defined(__SSE2__)
// The `bytes` (< 16) bytes at `src` in the low lanes of a vector, zeros above,
// read without touching a byte past them (a string's last block).
inline __m128i load_partial(const void* src, size_t bytes) {
    const auto* s = static_cast<const unsigned char*>(src);
    uint64_t lo = 0, hi = 0;
    if (bytes >= 8) {
        std::memcpy(&lo, s, 8);
        if (bytes > 8) {
            std::memcpy(&hi, s + bytes - 8, 8);  // overlaps lo: keep its top bytes - 8
            hi >>= 8 * (16 - bytes);
        }
    } else if (bytes >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + bytes - 4, 4);
        lo = a | (static_cast<uint64_t>(b) >> (8 * (8 - bytes)) << 32);
    } else {
        for (size_t i = 0; i < bytes; ++i) lo |= static_cast<uint64_t>(s[i]) << (8 * i);
    }
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}
#endif

// Characters of one string written per reserve(): bounds the room asked for.
constexpr Py_ssize_t kStringChunk = 4096;

// Bytes written for one character at most.
template <typename C>
constexpr size_t kMaxOut = sizeof(C) == 4 ? 12 : 6;
// Room past the end that the block copies of escape_chars may write over.
constexpr size_t kEscapeSlack = 48;

// One character of a string as JSON text at `o` (see escape_chars).
template <typename C, bool Ascii>
inline char* put_one(char* o, uint32_t c) {
    if (c < 0x80) {
        if (plain_ascii(c)) *o++ = static_cast<char>(c);
        else if (c < 0x7f) o = put_ascii_escaped(o, c);
        else if (Ascii) o = put_u_escape(o, c);
        else *o++ = '\x7f';
    } else if constexpr (Ascii) {
        if (sizeof(C) == 4 && c >= 0x10000) {
            const uint32_t v = c - 0x10000;
            o = put_u_escape(o, 0xd800 | (v >> 10));
            o = put_u_escape(o, 0xdc00 | (v & 0x3ff));
        } else {
            o = put_u_escape(o, c);
        }
    } else if (c < 0x800) {
        o[0] = static_cast<char>(0xc0 | (c >> 6));
        o[1] = static_cast<char>(0x80 | (c & 0x3f));
        o += 2;
    } else if (c < 0x10000) {
        if (c >= 0xd800 && c <= 0xdfff) throw LoneSurrogate{};
        o[0] = static_cast<char>(0xe0 | (c >> 12));
        o[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        o[2] = static_cast<char>(0x80 | (c & 0x3f));
        o += 3;
    } else {
        o[0] = static_cast<char>(0xf0 | (c >> 18));
        o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        o[3] = static_cast<char>(0x80 | (c & 0x3f));
        o += 4;
    }
    return o;
}

// The characters [p, e) of a string's data (Latin-1, UCS-2 or UCS-4) escaped
// as JSON string text at `o`, with room for kMaxOut<C> bytes per character;
// returns the end.  With Ascii everything beyond ASCII is written as \uXXXX
// (a surrogate pair above U+FFFF); else as UTF-8, where a lone surrogate has
// no form (LoneSurrogate).
template <typename C, bool Ascii>
char* escape_chars(char* o, const C* p, const C* const e) {
    while (p < e) {
#if defined(__SSE2__)
        // 16 bytes of characters at once (16 Latin-1, 8 UCS-2), copied up to
        // the first one needing care: the whole block is stored and the rest
        // written over.  The last block of a string holds only its remaining
        // characters (load_partial: nothing past the end is read), and the
        // places past the end count as needing care.
        if constexpr (sizeof(C) <= 2) {
            constexpr ptrdiff_t kLanes = 16 / sizeof(C);
            const ptrdiff_t left = e - p;
            {
                const __m128i v = left >= kLanes
                                      ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                                      : load_partial(p, static_cast<size_t>(left) * sizeof(C));
                __m128i bad;
                if constexpr (sizeof(C) == 1) {
                    bad = _mm_or_si128(
                        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),  // controls and bytes >= 0x80
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))),
                        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
                } else {
                    bad = _mm_or_si128(
                        _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),  // controls and >= U+8000
                                     _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7e))),
                        _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')), _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
                }
                unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
                if (left < kLanes) mask |= 0xffffu << (left * static_cast<ptrdiff_t>(sizeof(C)));
                const ptrdiff_t n = mask ? static_cast<ptrdiff_t>(__builtin_ctz(mask)) / static_cast<ptrdiff_t>(sizeof(C))
                                         : kLanes;
                o += n;
                p += n;
                if (n == kLanes) continue;
                if (p == e) break;
            }
        }
#else
        if constexpr (sizeof(C) == 1) {
            if (e - p >= 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                if (plain_word(w)) {
                    std::memcpy(o, &w, 8);
                    o += 8;
                    p += 8;
                    continue;
                }
            }
        }
#endif
        // Characters needing care, one by one while they last.
        do {
            o = put_one<C, Ascii>(o, *p++);
        } while (p < e && !(*p < 0x7f && kEscape[*p] == 0));
    }
    return o;
}

#if defined(__SSE2__)
// Latin-1 or UCS-2 characters [p, p + n), n <= kStringChunk, as JSON string
// text with everything beyond ASCII escaped, at `o` (room for six bytes a
// character and kEscapeSlack); returns the end.
//
// Two passes.  The first writes each character's low byte as though none
// needed care and marks those that do, 16 characters at a time.  Only when
// some are marked does the second run: it writes the plain runs between the
// marks from a copy of the first pass's bytes, and the marked characters'
// escapes.  Text that mixes scripts needs care every few characters; a
// branch at each of those is mispredicted about as often as the script
// changes, where the second pass's loop ends once per 64 characters.
template <typename C>
char* escape_ascii(char* o, const C* p, size_t n) {
    static_assert(sizeof(C) <= 2);
    constexpr size_t kBlocks = static_cast<size_t>(kStringChunk) / 16;
    uint16_t marks[kBlocks + 4];
    const size_t blocks = (n + 15) / 16;
    unsigned any = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const C* q = p + b * 16;
        const size_t left = n - b * 16;
        // The last block reads only the characters left (load_partial).
        __m128i bytes, care;
        if constexpr (sizeof(C) == 1) {
            bytes = left >= 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)) : load_partial(q, left);
            care = _mm_or_si128(
                _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),  // controls and bytes >= 0x80
                             _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f))),
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
        } else {
            auto care16 = [](__m128i v) {
                return _mm_or_si128(
                    _mm_or_si128(_mm_cmplt_epi16(v, _mm_set1_epi16(0x20)),  // controls and >= U+8000
                                 _mm_cmpgt_epi16(v, _mm_set1_epi16(0x7e))),
                    _mm_or_si128(_mm_cmpeq_epi16(v, _mm_set1_epi16('"')), _mm_cmpeq_epi16(v, _mm_set1_epi16('\\'))));
            };
            __m128i v0, v1;
            if (left >= 16) {
                v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8));
            } else if (left >= 8) {
                v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
                v1 = load_partial(q + 8, (left - 8) * 2);
            } else {
                v0 = load_partial(q, left * 2);
                v1 = _mm_setzero_si128();
            }
            bytes = _mm_packus_epi16(v0, v1);
            care = _mm_packs_epi16(care16(v0), care16(v1));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + b * 16), bytes);
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(care));
        if (left < 16) m &= (1u << left) - 1;
        marks[b] = static_cast<uint16_t>(m);
        any |= m;
    }
    if (any == 0) return o + n;

    for (size_t b = blocks; b % 4 != 0; ++b) marks[b] = 0;
    alignas(16) char plain[kStringChunk + 48];
    std::memcpy(plain, o, n);
    size_t prev = 0;
    for (size_t w = 0; w < blocks; w += 4) {
        uint64_t m;
        std::memcpy(&m, marks + w, 8);
        while (m != 0) {
            const size_t i = w * 16 + static_cast<size_t>(__builtin_ctzll(m));
            m &= m - 1;
            const size_t run = i - prev;
            if (run <= 32) std::memcpy(o, plain + prev, 32);
            else std::memcpy(o, plain + prev, run);
            o += run;
            o = put_one<C, true>(o, p[i]);
            prev = i + 1;
        }
    }
    std::memcpy(o, plain + prev, n - prev);
    return o + (n - prev);
}
#endif

// The characters [p, e) escaped (see escape_chars), by escape_ascii where it
// serves.
template <typename C, bool Ascii>
inline char* escape_any(char* o, const C* p, const C* e) {
#if defined(__SSE2__)
    if constexpr (Ascii && sizeof(C) <= 2) return escape_ascii<C>(o, p, static_cast<size_t>(e - p));
#endif
    return escape_chars<C, Ascii>(o, p, e);
}

// A whole string in quotes: short ones with one reserve(), long ones in
// chunks so that the room asked for stays bounded.
template <typename C, bool Ascii>
void put_quoted(Buffer& out, const void* data, Py_ssize_t n) {
    const C* p = static_cast<const C*>(data);
    const C* const e = p + n;
    if (n <= kStringChunk) {
        out.reserve(static_cast<size_t>(n) * kMaxOut<C> + 2 + kEscapeSlack);
        char* o = out.cur;
        *o++ = '"';
        o = escape_any<C, Ascii>(o, p, e);
        *o++ = '"';
        out.cur = o;
        return;
    }
    out.push('"');
    while (p < e) {
        const C* const stop = p + std::min(e - p, kStringChunk);
        out.reserve(static_cast<size_t>(stop - p) * kMaxOut<C> + kEscapeSlack);
        out.cur = escape_any<C, Ascii>(out.cur, p, stop);
        p = stop;
    }
    out.push('"');
}

// The string data of `s` (any str, subclasses included) as a JSON string.
void put_string(Buffer& out, PyObject* s, bool ensure_ascii) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void* data = PyUnicode_DATA(s);
    // Short ASCII text with nothing to escape (names, ids, times: most
    // strings of a record) as one or two words read inside the string (two
    // overlapping ones when it is not a multiple of the word).
    if (n <= 16 && PyUnicode_IS_ASCII(s)) {
        const auto* p = static_cast<const unsigned char*>(data);
        uint64_t a = 0, b = 0;
        size_t wide = 8;
        if (n >= 8) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
        } else if (n >= 4) {
            uint32_t x, y;
            std::memcpy(&x, p, 4);
            std::memcpy(&y, p + n - 4, 4);
            a = x | (static_cast<uint64_t>(y) << 32);  // y overlaps x: both checked, 4 + 4 bytes written
            wide = 4;
        } else {
            // Up to three characters; the rest of the word is plain spaces.
            a = 0x2020202020202020ull;
            for (Py_ssize_t i = 0; i < n; ++i) reinterpret_cast<unsigned char*>(&a)[i] = p[i];
            wide = 0;
        }
        if (plain_word(a) && (wide != 8 || plain_word(b))) {
            out.reserve(18);
            char* const o = out.cur;
            o[0] = '"';
            if (wide == 8) {
                std::memcpy(o + 1, &a, 8);
                std::memcpy(o + 1 + n - 8, &b, 8);
            } else if (wide == 4) {
                std::memcpy(o + 1, &a, 4);
                std::memcpy(o + 1 + n - 4, reinterpret_cast<const char*>(&a) + 4, 4);
            } else {
                std::memcpy(o + 1, &a, 4);  // the bytes past n are written over by the quote or later text
            }
            o[n + 1] = '"';
            out.cur = o + n + 2;
            return;
        }
    }
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            if (ensure_ascii) put_quoted<Py_UCS1, true>(out, data, n);
            else put_quoted<Py_UCS1, false>(out, data, n);
            break;
        case PyUnicode_2BYTE_KIND:
            if (ensure_ascii) put_quoted<Py_UCS2, true>(out, data, n);
            else put_quoted<Py_UCS2, false>(out, data, n);
            break;
        default:
            if (ensure_ascii) put_quoted<Py_UCS4, true>(out, data, n);
            else put_quoted<Py_UCS4, false>(out, data, n);
            break;
    }
}

// Decimal digits of a non-negative integer below 10^20 ending at `end`.
inline char* u64_backward(char* end, uint64_t v) {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (v >= 100) {
        const unsigned r = static_cast<unsigned>(v % 100);
        v /= 100;
        end -= 2;
        std::memcpy(end, pairs + 2 * r, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, pairs + 2 * v, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// Number of decimal digits of v (1 for 0).
inline int decimal_length(uint64_t v) {
    static constexpr uint64_t pow10[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
                                           10000000ull, 100000000ull, 1000000000ull, 10000000000ull,
                                           100000000000ull, 1000000000000ull, 10000000000000ull,
                                           100000000000000ull, 1000000000000000ull, 10000000000000000ull,
                                           100000000000000000ull, 1000000000000000000ull,
                                           10000000000000000000ull};
    v |= 1;  // 0 has one digit, like 1; no other count changes
    const int t = ((64 - __builtin_clzll(v)) * 1233) >> 12;  // floor or floor+1 of log10
    return t + (v >= pow10[t]);
}

inline void put_i64(Buffer& out, long long x) {
    out.reserve(24);
    const uint64_t u = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    *out.cur = '-';
    out.cur += x < 0;
    const int n = decimal_length(u);
    u64_backward(out.cur + n, u);
    out.cur += n;
}

// int.__repr__ of an int (subclasses included); the host's digit limit applies.
void put_int(Buffer& out, PyObject* v) {
    long long x;
    if (int64_of(v, x)) {
        put_i64(out, x);
        return;
    }
    PyObject* s = PyLong_Type.tp_repr(v);
    if (!s) throw_py();
    Py_ssize_t len = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &len);
    if (!u) {
        Py_DECREF(s);
        throw_py();
    }
    out.append(u, static_cast<size_t>(len));
    Py_DECREF(s);
}

// A value of the common exact types written with no host code and no error
// state: str, None, booleans, ints that fit in 64 bits, finite floats.  False
// for anything else (the exact ints and floats beyond these included).
bool put_plain_scalar(Buffer& out, PyObject* v, bool ensure_ascii) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type) {
        put_string(out, v, ensure_ascii);
    } else if (t == &PyLong_Type) {
        long long x;
        if (!int64_of(v, x)) return false;
        put_i64(out, x);
    } else if (t == &PyFloat_Type) {
        const double x = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(x)) return false;
        out.reserve(core::kFloatReprRoom);
        out.cur = core::float_repr(out.cur, x);
    } else if (v == Py_None) {
        out.append("null", 4);
    } else if (v == Py_True) {
        out.append("true", 4);
    } else if (v == Py_False) {
        out.append("false", 5);
    } else {
        return false;
    }
    return true;
}

class Writer {
public:
    Writer(const DumpOptions& o, Buffer& out) : opt_(o), out_(out) {
        const bool indented = o.indent >= 0;
        const char* item_sep = o.item_sep ? o.item_sep : (indented ? "," : ", ");
        const char* key_sep = o.key_sep ? o.key_sep : ": ";
        item_sep_len_ = std::strlen(item_sep);
        key_sep_ = key_sep;
        key_sep_len_ = std::strlen(key_sep);
        // item_sep, then (indented) a line break and the indentation.
        sep_line_ = item_sep;
        if (indented) sep_line_.push_back('\n');
    }
    ~Writer() {
        for (Frame& f : stack_) f.release();
        if (keys_)
            for (size_t i = 0; i < kKeySlots; ++i) Py_XDECREF(keys_[i].key);
    }

    void run(PyObject* root) {
        try {
            value(root);
            while (!stack_.empty()) step();
        } catch (PyErrorSet&) {
            add_notes();
            throw;
        }
    }

private:
    enum class Kind : uint8_t { Seq, DictNext, Items };

    struct Frame {
        PyObject* obj = nullptr;    // the container (strong)
        PyObject* items = nullptr;  // Items: the (sorted) item list; Seq: a subclass's items (strong)
        PyObject* key = nullptr;    // dicts: a strong reference to `kb` while its value may run Python code
        PyObject* kb = nullptr;     // dicts: key of the item being written (borrowed from the dict
                                    // while no Python code has run since, else held by `key`)
        Py_ssize_t pos = 0;         // next index, or PyDict_Next position
        Py_ssize_t index = -1;      // sequences: index of the item being written
        Kind kind = Kind::Seq;
        bool first = true;
        void release() {
            Py_XDECREF(obj);
            Py_XDECREF(items);
            Py_XDECREF(key);
            obj = items = key = kb = nullptr;
        }
    };

    // The bytes [from, from + n) of sep_line_, made long enough.  Short
    // pieces are copied as a whole 32-byte block (the text after them is
    // written over next), which needs no call for a variable length.
    void put_sep_line(size_t from, size_t n) {
        if (sep_line_.size() < from + n + 32) sep_line_.resize(std::max(from + n + 32, sep_line_.size() * 2), ' ');
        out_.reserve(n + 32);
        if (n <= 32) std::memcpy(out_.cur, sep_line_.data() + from, 32);
        else std::memcpy(out_.cur, sep_line_.data() + from, n);
        out_.cur += n;
    }

    void separator() {
        put_sep_line(0, opt_.indent < 0 ? item_sep_len_
                                        : item_sep_len_ + 1 + static_cast<size_t>(opt_.indent) * stack_.size());
    }

    void check_circular(PyObject* c) {
        const size_t n = stack_.size();
        const size_t near = std::min<size_t>(n, 32);
        for (size_t i = n - near; i < n; ++i)
            if (stack_[i].obj == c) goto circular;
        if (n > 32 && deep_.count(c)) goto circular;
        return;
    circular:
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw_py();
    }

    void push(Frame f) {
        if (stack_.size() >= kMaxDepth) {
            f.release();
            throw UseHost{};
        }
        if (stack_.size() >= 32) deep_.insert(f.obj);
        stack_.push_back(f);
        out_.push(f.kind == Kind::Seq ? '[' : '{');
        if (opt_.indent >= 0) line_break();
    }

    void pop() {
        Frame& f = stack_.back();
        const bool seq = f.kind == Kind::Seq;
        if (stack_.size() > 32) deep_.erase(f.obj);
        f.release();
        stack_.pop_back();
        if (opt_.indent >= 0) line_break();
        out_.push(seq ? ']' : '}');
    }

    // "\n" and the indentation of the open containers (the tail of sep_line_).
    void line_break() { put_sep_line(item_sep_len_, 1 + static_cast<size_t>(opt_.indent) * stack_.size()); }

    // Write a value of the common exact types; false for anything else.
    // No Python code runs for these.
    bool scalar(PyObject* v) {
        if (put_plain_scalar(out_, v, opt_.ensure_ascii)) return true;
        PyTypeObject* t = Py_TYPE(v);
        if (t == &PyFloat_Type) put_float(v);   // not finite
        else if (t == &PyLong_Type) put_int(out_, v);  // beyond 64 bits
        else return false;
        return true;
    }

    // Write one value, or open its container on the stack.
    void value(PyObject* v) {
        if (scalar(v)) {
            return;
        } else if (PyUnicode_Check(v)) {
            put_string(out_, v, opt_.ensure_ascii);
        } else if (PyLong_Check(v)) {
            put_int(out_, v);
        } else if (PyFloat_Check(v)) {
            put_float(v);
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            // Subclasses are read through their iterator, as the host does.
            PyObject* seq = nullptr;
            if (!PyList_CheckExact(v) && !PyTuple_CheckExact(v)) {
                seq = PySequence_Fast(v, "_iterencode_list needs a sequence");
                if (!seq) throw_py();
            }
            if (PySequence_Fast_GET_SIZE(seq ? seq : v) == 0) {
                Py_XDECREF(seq);
                out_.append("[]", 2);
                return;
            }
            Frame f;
            f.items = seq;
            try {
                check_circular(v);
            } catch (...) {
                f.release();
                throw;
            }
            f.obj = Py_NewRef(v);
            f.kind = Kind::Seq;
            push(f);
        } else if (PyDict_Check(v)) {
            if (PyDict_GET_SIZE(v) == 0) {
                out_.append("{}", 2);
                return;
            }
            check_circular(v);
            Frame f;
            f.obj = Py_NewRef(v);
            if (opt_.sort_keys || !PyDict_CheckExact(v)) {
                f.kind = Kind::Items;
                f.items = PyMapping_Items(v);
                if (!f.items || (opt_.sort_keys && PyList_Sort(f.items) < 0)) {
                    f.release();
                    throw_py();
                }
            } else {
                f.kind = Kind::DictNext;
            }
            push(f);
        } else {
            other(v);
        }
    }

    void put_float(PyObject* v) {
        const double x = PyFloat_AS_DOUBLE(v);
        if (std::isfinite(x)) {
            out_.reserve(core::kFloatReprRoom);
            out_.cur = core::float_repr(out_.cur, x);
            return;
        }
        if (!opt_.allow_nan) {
            PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R", v);
            throw_py();
        }
        if (x > 0) out_.append("Infinity", 8);
        else if (x < 0) out_.append("-Infinity", 9);
        else out_.append("NaN", 3);
    }

    // Values of no JSON type: str(v) with default=str, else the host's TypeError.
    void other(PyObject* v) {
        if (!opt_.default_str) {
            PyObject* cls = PyObject_GetAttrString(v, "__class__");
            if (!cls) throw_py();
            PyObject* name = PyObject_GetAttrString(cls, "__name__");
            Py_DECREF(cls);
            if (!name) throw_py();
            PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name);
            Py_DECREF(name);
            throw_py();
        }
        Py_INCREF(v);
        PyObject* s = PyObject_Str(v);
        Py_DECREF(v);
        if (!s) throw_py();
        try {
            put_string(out_, s, opt_.ensure_ascii);
        } catch (...) {
            Py_DECREF(s);
            throw;
        }
        Py_DECREF(s);
    }

    // A dict key as the host converts it, or null after setting its TypeError.
    PyObject* key_text(PyObject* k) {
        if (PyUnicode_Check(k)) return Py_NewRef(k);
        if (PyFloat_Check(k)) {
            double x = PyFloat_AS_DOUBLE(k);
            if (std::isfinite(x)) {
                char b[core::kFloatReprRoom];
                char* e = core::float_repr(b, x);
                return PyUnicode_FromStringAndSize(b, e - b);
            }
            if (!opt_.allow_nan) {
                PyErr_Format(PyExc_ValueError, "Out of range float values are not JSON compliant: %R", k);
                return nullptr;
            }
            return PyUnicode_FromString(x > 0 ? "Infinity" : x < 0 ? "-Infinity" : "NaN");
        }
        if (k == Py_True) return PyUnicode_FromString("true");
        if (k == Py_False) return PyUnicode_FromString("false");
        if (k == Py_None) return PyUnicode_FromString("null");
        if (PyLong_Check(k)) return PyLong_Type.tp_repr(k);
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                     Py_TYPE(k)->tp_name);
        return nullptr;
    }

    // Open an exact dict (unsorted) or an exact list or tuple, which runs no
    // Python code; false for anything else.
    bool open_exact(PyObject* v) {
        PyTypeObject* t = Py_TYPE(v);
        Kind kind;
        if (t == &PyDict_Type && !opt_.sort_keys) {
            if (PyDict_GET_SIZE(v) == 0) {
                out_.append("{}", 2);
                return true;
            }
            kind = Kind::DictNext;
        } else if (t == &PyList_Type || t == &PyTuple_Type) {
            if (Py_SIZE(v) == 0) {
                out_.append("[]", 2);
                return true;
            }
            kind = Kind::Seq;
        } else {
            return false;
        }
        check_circular(v);
        Frame f;
        f.obj = Py_NewRef(v);
        f.kind = kind;
        push(f);
        return true;
    }

    // Write an item's value: scalars at once (true), anything else through
    // value() with a reference held, as it may run Python code (false: the
    // frame stack may have changed).
    bool item_value(PyObject* item) {
        if (scalar(item)) return true;
        if (open_exact(item)) return false;
        Py_INCREF(item);
        try {
            value(item);
        } catch (...) {
            Py_DECREF(item);
            throw;
        }
        Py_DECREF(item);
        return false;
    }

    // Write the items of the innermost container up to the next one that
    // opens a container (or runs Python code), or close it.
    void step() {
        Frame& f = stack_.back();
        if (f.kind == Kind::Seq) {
            PyObject* seq = f.items ? f.items : f.obj;
            for (;;) {
                if (f.pos >= PySequence_Fast_GET_SIZE(seq)) {
                    pop();
                    return;
                }
                PyObject* item = PySequence_Fast_GET_ITEM(seq, f.pos);
                f.index = f.pos++;
                if (!f.first) separator();
                f.first = false;
                if (!item_value(item)) return;
            }
        }
        for (;;) {
            PyObject* k = nullptr;
            PyObject* item = nullptr;  // borrowed, kept alive by the container or the item list
            if (f.kind == Kind::DictNext) {
                if (!PyDict_Next(f.obj, &f.pos, &k, &item)) {
                    pop();
                    return;
                }
            } else {
                if (f.pos >= PyList_GET_SIZE(f.items)) {
                    pop();
                    return;
                }
                PyObject* t = PyList_GET_ITEM(f.items, f.pos);
                ++f.pos;
                if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != 2) {
                    PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                    note_from_ = stack_.size() - 1;
                    throw_py();
                }
                k = PyTuple_GET_ITEM(t, 0);
                item = PyTuple_GET_ITEM(t, 1);
            }
            f.kb = k;
            if (PyUnicode_CheckExact(k)) {
                put_key(k, f.first);
                f.first = false;
                if (scalar(item)) continue;
                // The value opens a container or runs Python code (which may
                // change the dict): the key is held for the error notes.
                Py_XSETREF(f.key, Py_NewRef(k));
                if (!item_value(item)) return;
                continue;
            } else {
                Py_XSETREF(f.key, Py_NewRef(k));
                Py_INCREF(item);
                PyObject* text = key_text(k);
                if (!text) {
                    Py_DECREF(item);
                    note_from_ = stack_.size() - 1;
                    throw_py();
                }
                if (!f.first) separator();
                f.first = false;
                try {
                    put_string(out_, text, opt_.ensure_ascii);
                } catch (...) {
                    Py_DECREF(text);
                    Py_DECREF(item);
                    throw;
                }
                Py_DECREF(text);
                Py_DECREF(item);
            }
            out_.append(key_sep_, key_sep_len_);
            if (!item_value(item)) return;
        }
    }

    // An exact str key and the key separator.  The text of recent keys is
    // kept by object (str objects do not change), as the records of a file
    // repeat the same key objects.
    void put_key(PyObject* k, bool first) {
        if (opt_.indent >= 0 || item_sep_len_ > kKeySlack) {
            if (!first) separator();
            put_key_text(k, 0);
            return;
        }
        // One line: the item separator is kept with the key's text.
        const size_t skip = first ? item_sep_len_ : 0;
        put_key_text(k, item_sep_len_, skip);
    }

    // The cached text of a key: `prefix` bytes of sep_line_ (the item
    // separator, of which the first `skip` bytes are left out), the quoted
    // key, the key separator.
    void put_key_text(PyObject* k, size_t prefix, size_t skip = 0) {
        if (!keys_) keys_.reset(new KeySlot[kKeySlots]());
        const uintptr_t a = reinterpret_cast<uintptr_t>(k);
        KeySlot& slot = keys_[((a >> 4) ^ (a >> 12)) & (kKeySlots - 1)];
        if (slot.key == k) {
            out_.reserve(sizeof slot.text);
            std::memcpy(out_.cur, slot.text + skip, sizeof slot.text - kKeySlack);
            out_.cur += slot.len - skip;
            return;
        }
        if (prefix > skip) out_.append(sep_line_.data() + skip, prefix - skip);
        const size_t from = static_cast<size_t>(out_.cur - out_.start);
        put_string(out_, k, opt_.ensure_ascii);
        out_.append(key_sep_, key_sep_len_);
        const size_t len = static_cast<size_t>(out_.cur - out_.start) - from;
        if (prefix + len <= sizeof slot.text - kKeySlack) {
            Py_XSETREF(slot.key, Py_NewRef(k));
            slot.len = static_cast<uint32_t>(prefix + len);
            std::memcpy(slot.text, sep_line_.data(), prefix);
            std::memcpy(slot.text + prefix, out_.start + from, len);
        }
    }

    // The host notes, innermost first, which item each open container was
    // writing when the error rose.  A container's own failure (a bad key) is
    // noted by its parents only.
    void add_notes() {
        size_t top = note_from_ != SIZE_MAX ? note_from_ : stack_.size();
        if (top == 0) return;
        PyObject* exc = PyErr_GetRaisedException();
        for (size_t i = top; i-- > 0;) {
            const Frame& f = stack_[i];
            PyObject* note = f.kind == Kind::Seq
                                 ? PyUnicode_FromFormat("when serializing %T item %zd", f.obj, f.index)
                                 : PyUnicode_FromFormat("when serializing %T item %R", f.obj, f.kb);
            PyObject* r = note ? PyObject_CallMethod(exc, "add_note", "O", note) : nullptr;
            Py_XDECREF(note);
            if (!r) {
                PyErr_Clear();
                break;
            }
            Py_DECREF(r);
        }
        PyErr_SetRaisedException(exc);
    }

    const DumpOptions& opt_;
    Buffer& out_;
    size_t item_sep_len_ = 0;
    const char* key_sep_ = nullptr;
    size_t key_sep_len_ = 0;
    std::string sep_line_;  // item_sep, then "\n" and spaces (indented)
    struct KeySlot {
        PyObject* key;  // strong
        uint32_t len;
        char text[68];
    };
    static constexpr size_t kKeySlack = 8;  // the copy may start this far into text[]
    static constexpr size_t kKeySlots = 64;
    std::unique_ptr<KeySlot[]> keys_;
    std::vector<Frame> stack_;
    std::unordered_set<PyObject*> deep_;  // containers open below the 32 innermost
    size_t note_from_ = SIZE_MAX;
};

// json.dumps(obj, ...) of the host with the same options, as a str.
PyObject* host_dumps(PyObject* obj, const DumpOptions& o) {
    PyObject* fn = host_json("dumps");
    PyObject* kw = nullptr;
    PyObject* args = nullptr;
    PyObject* res = nullptr;
    do {
        args = PyTuple_Pack(1, obj);
        kw = PyDict_New();
        if (!args || !kw) break;
        PyObject* indent = o.indent >= 0 ? PyLong_FromLong(o.indent) : Py_NewRef(Py_None);
        PyObject* dflt = o.default_str ? Py_NewRef(reinterpret_cast<PyObject*>(&PyUnicode_Type))
                                       : Py_NewRef(Py_None);
        PyObject* seps = Py_NewRef(Py_None);
        if (o.item_sep || o.key_sep) {
            Py_DECREF(seps);
            seps = Py_BuildValue("(ss)", o.item_sep ? o.item_sep : (o.indent >= 0 ? "," : ", "),
                                 o.key_sep ? o.key_sep : ": ");
        }
        bool ok = indent && seps && PyDict_SetItemString(kw, "indent", indent) == 0 &&
                  PyDict_SetItemString(kw, "ensure_ascii", o.ensure_ascii ? Py_True : Py_False) == 0 &&
                  PyDict_SetItemString(kw, "sort_keys", o.sort_keys ? Py_True : Py_False) == 0 &&
                  PyDict_SetItemString(kw, "allow_nan", o.allow_nan ? Py_True : Py_False) == 0 &&
                  PyDict_SetItemString(kw, "default", dflt) == 0 &&
                  PyDict_SetItemString(kw, "separators", seps) == 0;
        Py_XDECREF(indent);
        Py_XDECREF(dflt);
        Py_XDECREF(seps);
        if (ok) res = PyObject_Call(fn, args, kw);
    } while (false);
    Py_DECREF(fn);
    Py_XDECREF(args);
    Py_XDECREF(kw);
    if (!res) throw_py();
    return res;
}

// The host's answer as UTF-8 bytes; a lone surrogate raises the host's
// UnicodeEncodeError, as writing that text to a UTF-8 file would.
PyObject* dumps_by_host(PyObject* obj, const DumpOptions& o) {
    PyObject* s = host_dumps(obj, o);
    PyObject* b = PyUnicode_AsUTF8String(s);
    Py_DECREF(s);
    if (!b) throw_py();
    return b;
}

// The plain-value writer (json_dumps_plain): a recursive walk over exact
// types that reads the objects and nothing else.  False for anything it does
// not write exactly as the full writer would.
class PlainWriter {
public:
    PlainWriter(const DumpOptions& o, Buffer& out) : opt_(o), out_(out) {}

    bool value(PyObject* v, size_t level) {
        if (level > kMaxPlainDepth) return false;  // deep (or circular): the full writer decides
        if (put_plain_scalar(out_, v, opt_.ensure_ascii)) return true;
        PyTypeObject* t = Py_TYPE(v);
        if (t == &PyList_Type) {
            const Py_ssize_t n = PyList_GET_SIZE(v);
            if (n == 0) {
                out_.append("[]", 2);
                return true;
            }
            out_.push('[');
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) out_.push(',');
                line(level + 1);
                if (!value(PyList_GET_ITEM(v, i), level + 1)) return false;
            }
            line(level);
            out_.push(']');
        } else if (t == &PyDict_Type) {
            if (PyDict_GET_SIZE(v) == 0) {
                out_.append("{}", 2);
                return true;
            }
            out_.push('{');
            Py_ssize_t pos = 0;
            PyObject *k, *x;
            bool first = true;
            while (PyDict_Next(v, &pos, &k, &x)) {
                if (Py_TYPE(k) != &PyUnicode_Type) return false;
                if (!first) out_.push(',');
                first = false;
                line(level + 1);
                put_string(out_, k, opt_.ensure_ascii);
                out_.append(": ", 2);
                if (!value(x, level + 1)) return false;
            }
            line(level);
            out_.push('}');
        } else {
            return false;
        }
        return true;
    }

private:
    static constexpr size_t kMaxPlainDepth = 200;

    void line(size_t level) {
        const size_t n = 1 + static_cast<size_t>(opt_.indent) * level;
        out_.reserve(n);
        *out_.cur = '\n';
        std::memset(out_.cur + 1, ' ', n - 1);
        out_.cur += n;
    }

    const DumpOptions& opt_;
    Buffer& out_;
};

// Write `obj` into `out`; false when the host must answer instead.
bool write_value(PyObject* obj, const DumpOptions& opt, Buffer& out) {
    try {
        Writer w(opt, out);
        w.run(obj);
        return true;
    } catch (LoneSurrogate&) {
        return false;
    } catch (UseHost&) {
        return false;
    }
}
}  // namespace

bool json_dumps_plain(PyObject* obj, const DumpOptions& opt, size_t level, std::string& out) {
    if (opt.indent < 0 || opt.sort_keys || opt.item_sep || opt.key_sep) return false;
    Buffer buf(false);
    try {
        if (!PlainWriter(opt, buf).value(obj, level)) return false;
    } catch (LoneSurrogate&) {
        return false;
    }
    out.assign(buf.start, buf.size());
    return true;
}

void append_float_repr(std::string& out, double x) {
    char buf[core::kFloatReprRoom];
    out.append(buf, core::float_repr(buf, x));
}

std::string json_dumps(nb::handle obj, const DumpOptions& opt) {
    try {
        Buffer out;
        if (write_value(obj.ptr(), opt, out)) return std::string(out.start, out.size());
        PyObject* b = dumps_by_host(obj.ptr(), opt);
        std::string r(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
        Py_DECREF(b);
        return r;
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
}

void json_dumps_with(nb::handle obj, const DumpOptions& opt, const std::function<void(std::string_view)>& use) {
    PyObject* b = nullptr;
    try {
        {
            Buffer out;
            if (write_value(obj.ptr(), opt, out)) {
                use(std::string_view(out.start, out.size()));
                return;
            }
        }
        b = dumps_by_host(obj.ptr(), opt);
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
    nb::object hold = nb::steal(b);
    use(std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

nb::bytes json_dumps_bytes(nb::handle obj, const DumpOptions& opt) {
    try {
        Buffer out;
        if (write_value(obj.ptr(), opt, out)) {
            PyObject* b = PyBytes_FromStringAndSize(out.start, static_cast<Py_ssize_t>(out.size()));
            if (!b) throw_py();
            return nb::steal<nb::bytes>(b);
        }
        return nb::steal<nb::bytes>(dumps_by_host(obj.ptr(), opt));
    } catch (PyErrorSet&) {
        throw nb::python_error();
    }
}

}  // namespace brivane::bridge
