// Vector maps parsed on native threads (see number_map.h).
#include "shared/number_map.h"

#include "core/fileio.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "shared/tasks.h"

namespace brivane::shared {

namespace {

// Pieces smaller than this are not worth a worker.
constexpr size_t kPieceBytes = size_t{2} << 20;

// The four whitespace characters of JSON; isspace would also take form feeds and depend on the
// locale.
inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads members from a member start up to the first member start at or past
// `limit` (or the object's closing brace).
class PieceReader {
public:
    // `at` is an offset into the whole text, not into a piece, so the positions of all readers can
    // be compared with each other and stored in members as they are.
    PieceReader(std::string_view text, size_t at, const SameValue* same)
        : base_(text.data()), p_(text.data() + at), end_(text.data() + text.size()), same_(same) {}

    // False on anything but the plain form.
    bool run(size_t limit, NumberMap::Part& out) {
        const char* stop = base_ + limit;
        // The limit is tested only after a comma, so a member that begins before it is read whole,
        // even where it runs past it, and each call reads at least one member. The reader then
        // stands on the next member's first character, which is what the caller compares with the
        // next start.
        for (;;) {
            if (!member(out)) return false;
            skip_ws();
            if (p_ >= end_) return false;
            if (*p_ == '}') {
                ++p_;
                closed = true;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_ws();
            if (p_ >= stop) return true;
        }
    }

    size_t pos() const { return size_t(p_ - base_); }
    bool closed = false;

private:
    void skip_ws() {
        while (p_ < end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
    }

    bool member(NumberMap::Part& out) {
        // The member is appended only once it is complete, but its numbers go into `nums` as they
        // are read, so after a failure the part may hold numbers that belong to no member.
        NumberMap::Member m;
        if (p_ >= end_ || *p_ != '"') return false;
        m.key_at = pos();
        ++p_;
        for (;;) {
            if (p_ >= end_) return false;
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            // JSON allows no raw control characters inside a string, so these go to the general
            // reader.
            if (c < 0x20) return false;
            if (c == '\\') {
                m.plain_key = false;
                if (end_ - p_ < 2) return false;
                // Stepping over the backslash together with the next character keeps an escaped
                // quote from ending the key: "a\"b" is one key. The escape is not decoded here.
                p_ += 2;
                continue;
            }
            if (c >= 0x7f) m.plain_key = false;
            ++p_;
        }
        ++p_;
        m.key_len = pos() - m.key_at;
        skip_ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skip_ws();
        if (p_ >= end_ || *p_ != '[') return false;
        m.value_at = pos();
        // Asked before any parsing, so a value the caller already holds costs no number reading.
        // `first` and `count` stay 0, and `floats` is cleared so that nobody takes the empty range
        // for the value.
        if (same_) {
            size_t n = (*same_)(std::string_view(base_ + m.key_at, m.key_len),
                                std::string_view(p_, size_t(end_ - p_)));
            if (n) {
                p_ += n;
                m.value_len = n;
                m.same = true;
                m.floats = false;
                out.members.push_back(m);
                return true;
            }
        }
        ++p_;
        m.first = out.nums.size();
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
        } else {
            // A number must follow each comma, so "[1.5,]" fails in number() at the bracket. The
            // empty list is handled above and keeps `floats` true with a count of 0.
            for (;;) {
                double d;
                if (!number(d, m.floats)) return false;
                out.nums.push_back(d);
                skip_ws();
                if (p_ >= end_) return false;
                if (*p_ == ']') {
                    ++p_;
                    break;
                }
                if (*p_ != ',') return false;
                ++p_;
                skip_ws();
            }
        }
        m.count = out.nums.size() - m.first;
        m.value_len = pos() - m.value_at;
        out.members.push_back(m);
        return true;
    }

    bool word(const char* w, size_t n) {
        if (size_t(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
        p_ += n;
        return true;
    }

    // One number; `floats` drops to false for an integer or a number whose
    // double is out of range (the host's reader then makes the value).
    bool number(double& d, bool& floats) {
        // Kept from before the sign, because from_chars below reads the whole number, minus
        // included.
        const char* s = p_;
        if (p_ < end_ && *p_ == 'N') {
            d = std::numeric_limits<double>::quiet_NaN();
            return word("NaN", 3);
        }
        bool neg = false;
        if (p_ < end_ && *p_ == '-') {
            neg = true;
            ++p_;
        }
        if (p_ < end_ && *p_ == 'I') {
            d = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            return word("Infinity", 8);
        }
        if (p_ >= end_) return false;
        // A leading zero stands alone: in "01" the '1' is left unread, and the caller, which
        // expects a comma or a bracket, refuses it.
        if (*p_ == '0') {
            ++p_;
        } else if (is_digit(static_cast<unsigned char>(*p_))) {
            while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
        } else {
            return false;
        }
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ >= end_ || !is_digit(static_cast<unsigned char>(*p_))) return false;
            while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(static_cast<unsigned char>(*p_))) return false;
            while (p_ < end_ && is_digit(static_cast<unsigned char>(*p_))) ++p_;
            is_float = true;
        }
        // An integer still pushes this 0 as a placeholder, so `count` matches the number of items
        // in the list; the cleared flag says that the stored values are not to be used.
        d = 0;
        if (!is_float) {
            floats = false;
            return true;
        }
        // from_chars ignores the locale, unlike strtod. For 1.0e999 it reports a range error, so
        // the member loses `floats` but the scan goes on.
        auto r = std::from_chars(s, p_, d);
        if (r.ec != std::errc() || r.ptr != p_) floats = false;
        return true;
    }

    const char* base_;
    const char* p_;
    const char* end_;
    const SameValue* same_;
};

// The first place at or after `from` (and before `to`) that looks like the
// start of a member: the '"' in ']' ws* ',' ws* '"'; npos when none.
size_t find_start(std::string_view text, size_t from, size_t to) {
    const char* b = text.data();
    const char* e = b + text.size();
    const char* p = b + from;
    // `to` bounds only the search for the bracket; the comma and the quote may lie beyond it, so
    // the returned start can be at or past `to`.
    while (p < b + to) {
        const void* q = std::memchr(p, ']', size_t(b + to - p));
        if (!q) return std::string_view::npos;
        p = static_cast<const char*>(q) + 1;
        const char* r = p;
        while (r < e && is_ws(static_cast<unsigned char>(*r))) ++r;
        if (r >= e || *r != ',') continue;
        ++r;
        while (r < e && is_ws(static_cast<unsigned char>(*r))) ++r;
        if (r < e && *r == '"') return size_t(r - b);
    }
    return std::string_view::npos;
}

}  // namespace

bool scan_number_map(std::string_view text, NumberMap& out, const SameValue* same, bool alone) {
    // After a false answer `out` may hold some parts already read, so the caller must not use it.
    out.parts.clear();
    size_t at = 0;
    while (at < text.size() && is_ws(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size() || text[at] != '{') return false;
    ++at;
    while (at < text.size() && is_ws(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size() || text[at] != '"') return false;  // {} and the rest: the general reader

    // Starts of the pieces: the first member, then one per stretch of text.
    const size_t want = std::clamp<size_t>((text.size() - at) / kPieceBytes, 1, core_helpers() + 1);
    std::vector<size_t> starts{at};
    const size_t stretch = (text.size() - at) / want;
    for (size_t i = 1; i < want; ++i) {
        // The previous start may lie past its own stretch, so the search begins after it; this
        // keeps the starts strictly increasing. A stretch without a start simply adds no piece,
        // and the piece before it covers the text.
        size_t from = std::max(at + i * stretch, starts.back() + 1);
        size_t s = find_start(text, from, std::min(text.size(), at + (i + 1) * stretch));
        if (s != std::string_view::npos) starts.push_back(s);
    }
    const size_t n = starts.size();
    out.parts.resize(n);
    struct Result {
        bool ok = false, closed = false;
        size_t end = 0;
    };
    std::vector<Result> res(n);
    // Writes only to slot `i` of two vectors that are sized beforehand, so readers of different
    // pieces need no lock. The part is replaced first, so a second reading keeps nothing from the
    // first.
    auto read = [&](size_t i, size_t from) {
        PieceReader r(text, from, same);
        out.parts[i] = NumberMap::Part{};
        auto& nums = out.parts[i].nums;
        nums.reserve((i + 1 < n ? starts[i + 1] - from : text.size() - from) / 8);
        core::advise_large_pages(nums.data(), nums.capacity() * sizeof(double));
        res[i].ok = r.run(i + 1 < n ? starts[i + 1] : text.size(), out.parts[i]);
        res[i].closed = r.closed;
        res[i].end = r.pos();
    };
    run_tasks(n, alone ? 0 : n - 1, [&](size_t i) { read(i, starts[i]); });
    // Keep a piece only where the one before it stopped; read it again from there otherwise.
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            if (res[i - 1].closed) return false;  // text after the object, or a start that was none
            if (res[i - 1].end != starts[i] || !res[i].ok) read(i, res[i - 1].end);
        }
        if (!res[i].ok) return false;
    }
    // A text cut off after a comma, such as {"a":[1.5], reaches the limit without an error, so
    // only the missing brace shows that it is incomplete.
    if (!res[n - 1].closed) return false;
    for (size_t p = res[n - 1].end; p < text.size(); ++p)
        if (!is_ws(static_cast<unsigned char>(text[p]))) return false;
    return true;
}

}  // namespace brivane::shared
