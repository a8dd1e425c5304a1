// Python-exact formatting and path rules.
#pragma once

#include <string>
#include <string_view>

namespace brivane::bridge {

// repr(float): shortest round-trip digits, "inf", "-inf", "nan".
std::string float_repr(double x);
// round(x, n) for a float, correctly rounded (ties to even on the exact binary value).
double py_round(double x, long long ndigits);
// os.path.normpath on this host (POSIX rules).
std::string normpath(std::string_view path);
// datetime.now().isoformat(): local time, "YYYY-MM-DDTHH:MM:SS[.ffffff]".
std::string iso_timestamp_now();
// datetime.now().strftime(format) for the C library's conversions: the local
// time of the same clock the host reads (never the coarser one behind time()).
std::string local_time_text(const char* format);

}  // namespace brivane::bridge
