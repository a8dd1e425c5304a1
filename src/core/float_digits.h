// Shortest round-trip decimal digits of a double, and its text as the
// host's float.__repr__ writes it.
#pragma once

#include <cstdint>

namespace brivane::core {

// value = digits * 10^exponent, with `digits` the shortest decimal significand
// that reads back to the same double (round half to even when reading), the
// nearest such one to the exact value when several have that length (ties to
// the even one), and no trailing zeros.  Zero gives {0, 0}.
struct ShortestDecimal {
    uint64_t digits;
    int exponent;
};

// `x` finite; its sign is ignored.
ShortestDecimal shortest_decimal(double x);

// The room float_repr needs at `out`: the longest text it writes
// ("-2.2250738585072014e-308" is 24 bytes) plus the bytes past the end it may
// overwrite while writing.
constexpr int kFloatReprRoom = 40;

// float.__repr__ of a finite `x` written at `out` (kFloatReprRoom bytes of
// room); returns the end of the text.  Exponent form when the decimal point falls before
// the fourth leading zero or after the sixteenth digit, else positional with
// at least one digit on each side of the point.
char* float_repr(char* out, double x);

}  // namespace brivane::core
