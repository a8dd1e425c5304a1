// Python-exact float formatting and rounding, path normalisation and
// timestamps.  None of these needs the GIL: float digits come from
// std::to_chars (shortest round-trip, or exactly rounded to a precision) and
// the Python layout rules are applied here.
#include "bridge/pyfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace brivane::bridge {

namespace {

// Shortest round-trip digits of a finite, non-zero |x| and the decimal point
// position: x = 0.DIGITS * 10^decpt.
void shortest_digits(double ax, std::string& digits, int& decpt) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    size_t e = s.find('e');
    digits.clear();
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.') digits.push_back(s[i]);
    int exp10 = 0;
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
    decpt = exp10 + 1;
}

}  // namespace

std::string float_repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    std::string out;
    if (std::signbit(x)) out.push_back('-');
    if (x == 0) return out + "0.0";
    std::string d;
    int decpt;
    shortest_digits(std::fabs(x), d, decpt);
    const int n = static_cast<int>(d.size());
    if (decpt <= -4 || decpt > 16) {
        // Exponent form: d[.ddd]e[+-]XX, at least two exponent digits.
        out.push_back(d[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d, 1, std::string::npos);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%+.02d", decpt - 1);
        out += eb;
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out += d;
    } else if (decpt < n) {
        out.append(d, 0, static_cast<size_t>(decpt));
        out.push_back('.');
        out.append(d, static_cast<size_t>(decpt), std::string::npos);
    } else {
        out += d;
        out.append(static_cast<size_t>(decpt - n), '0');
        out += ".0";
    }
    return out;
}

double py_round(double x, long long ndigits) {
    // The host's limits: beyond them x rounds to itself, or to zero.
    constexpr long long kMax = 323;   // (DBL_MANT_DIG - DBL_MIN_EXP) * log10(2)
    constexpr long long kMin = -308;  // -(DBL_MAX_EXP + 1) * log10(2)
    if (!std::isfinite(x)) return x;
    if (ndigits > kMax) return x;
    if (ndigits < kMin) return 0.0 * x;

    const bool neg = std::signbit(x);
    const double ax = std::fabs(x);
    std::string text;  // the decimal value rounded half-even on the exact binary value
    if (ndigits >= 0) {
        std::vector<char> buf(static_cast<size_t>(ndigits) + 400);
        auto r = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::fixed,
                               static_cast<int>(ndigits));
        text.assign(buf.data(), r.ptr);
    } else {
        // Round to a multiple of 10^k: the integer digits decide, and the
        // fraction (non-zero or not) breaks an exact tie.
        const size_t k = static_cast<size_t>(-ndigits);
        const double ip = std::trunc(ax);
        const bool frac = ax != ip;
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, ip, std::chars_format::fixed, 0);
        std::string digits(buf, r.ptr);
        if (digits.size() < k) {
            text = "0";
        } else {
            std::string head = digits.substr(0, digits.size() - k);
            std::string_view tail = std::string_view(digits).substr(digits.size() - k);
            // Compare tail (+ fraction) with 5 * 10^(k-1).
            int cmp;
            if (tail[0] != '5') {
                cmp = tail[0] > '5' ? 1 : -1;
            } else {
                bool rest = tail.find_first_not_of('0', 1) != std::string_view::npos;
                cmp = (rest || frac) ? 1 : 0;
            }
            bool up = cmp > 0 || (cmp == 0 && !head.empty() && ((head.back() - '0') & 1));
            if (head.empty()) head = "0";
            if (up) {
                int i = static_cast<int>(head.size()) - 1;
                while (i >= 0 && head[i] == '9') head[i--] = '0';
                if (i < 0) head.insert(head.begin(), '1');
                else ++head[i];
            }
            text = head == "0" ? head : head + std::string(k, '0');
        }
    }
    double v = 0.0;
    auto pr = std::from_chars(text.data(), text.data() + text.size(), v);
    if (pr.ec == std::errc::result_out_of_range) {
        // Too large only: a rounded value that is not zero is at least 10^-323.
        throw std::overflow_error("rounded value too large to represent");
    }
    if (std::isinf(v)) throw std::overflow_error("rounded value too large to represent");
    return neg ? -v : v;
}

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    int initial = 0;
    if (path[0] == '/') {
        initial = 1;
        if (path.size() >= 2 && path[1] == '/' && !(path.size() >= 3 && path[2] == '/')) initial = 2;
    }
    std::vector<std::string_view> comps;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
            comps.push_back(c);
        } else if (!comps.empty()) {
            comps.pop_back();
        }
    }
    std::string out(static_cast<size_t>(initial), '/');
    for (size_t k = 0; k < comps.size(); ++k) {
        if (k) out.push_back('/');
        out.append(comps[k]);
    }
    return out.empty() ? "." : out;
}

std::string local_time_text(const char* format) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &tm);
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string iso_timestamp_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    time_t secs = ts.tv_sec;
    ::localtime_r(&secs, &tm);
    long us = ts.tv_nsec / 1000;  // the host truncates to microseconds
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (us) std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06ld", us);
    return buf;
}

}  // namespace brivane::bridge
