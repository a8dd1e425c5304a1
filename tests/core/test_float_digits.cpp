/*
 * Compares shortest_decimal with the standard library's shortest round-trip digits over random,
 * boundary and subnormal doubles, and float_repr with fixed texts. The helper expect_same also
 * parses the repr text back and requires the same bits. The random generators have constant seeds,
 * so a failing value comes up again on the next run.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/float_digits.h"

using namespace brivane::core;

namespace {

// Copying the bytes reinterprets the pattern without breaking the aliasing rules.
double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The library's shortest round-trip digits of `x` (scientific form) as
// digits without trailing zeros and the exponent of the last one.
ShortestDecimal library_digits(double x) {
    char b[40];
    // The sign is dropped because ShortestDecimal is compared by digits and exponent only.
    auto r = std::to_chars(b, b + sizeof b, std::fabs(x), std::chars_format::scientific);
    std::string s(b, r.ptr);
    const size_t epos = s.find('e');
    std::string digits;
    for (size_t i = 0; i < epos; ++i)
        if (s[i] != '.') digits.push_back(s[i]);
    // Moves the exponent from the first digit to the last: 1.25e+02 has digits 125, so 2 - 3 + 1 =
    // 0 and the value is 125 * 10^0.
    int exp = std::stoi(s.substr(epos + 1)) - static_cast<int>(digits.size()) + 1;
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exp;
    }
    if (digits == "0") return {0, 0};
    return {std::stoull(digits), exp};
}

void expect_same(double x) {
    const ShortestDecimal got = shortest_decimal(x);
    const ShortestDecimal want = library_digits(x);
    ASSERT_EQ(got.digits, want.digits) << x;
    ASSERT_EQ(got.exponent, want.exponent) << x;
    char out[kFloatReprRoom];
    char* end = float_repr(out, x);
    // The text reads back to the same double.
    double back = 0;
    std::from_chars(out, end, back);
    // Bits are compared because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&back, &x, sizeof x), 0) << std::string(out, end);
}

}  // namespace

TEST(FloatDigits, EqualsLibraryShortestOnRandomBitPatterns) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 3'000'000; ++i) {
        const double x = from_bits(rng());
        // Patterns with all exponent bits set, about 1 in 2048, are infinities or NaNs and have no
        // digits.
        if (!std::isfinite(x)) continue;
        expect_same(x);
    }
}

TEST(FloatDigits, EqualsLibraryShortestAtEveryExponent) {
    // Powers of two (the uneven interval), their neighbours, and subnormals.
    std::mt19937_64 rng(99);
    // Stops before 0x7ff, the exponent of infinities and NaNs; 0 covers zero and subnormals.
    for (uint64_t e = 0; e < 0x7ff; ++e) {
        const uint64_t base = e << 52;
        for (uint64_t m : {uint64_t{0}, uint64_t{1}, uint64_t{2}, (uint64_t{1} << 52) - 1,
                           (uint64_t{1} << 51), rng() & ((uint64_t{1} << 52) - 1)})
            expect_same(from_bits(base | m));
    }
    // Keeping only the low 52 bits leaves the exponent field 0.
    for (int i = 0; i < 200'000; ++i) expect_same(from_bits(rng() & ((uint64_t{1} << 52) - 1)));
}

TEST(FloatDigits, ReprLayout) {
    // Positional form runs from 1e-4 to just below 1e16; outside that range an exponent of at
    // least two digits is used.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e-4, "0.0001"},
        {1.5e-5, "1.5e-05"},
        {5e-324, "5e-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
        {123.456, "123.456"},
        {1e22, "1e+22"},
        {1e23, "1e+23"},
        {2305843009213693952.0, "2.305843009213694e+18"},
    };
    for (const auto& [x, want] : cases) {
        char out[kFloatReprRoom];
        EXPECT_EQ(std::string(out, float_repr(out, x)), want);
    }
}
