// zlib streams (RFC 1950) in memory: compression at a given level, and
// inflation with a cap on the inflated size.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brivane::core {

// A stream that cannot be inflated (damaged, truncated, or larger than the cap).
// `code` is zlib's status (Z_DATA_ERROR, Z_BUF_ERROR, ...); what() reads like the
// host's zlib.error text: "Error -3 while decompressing data: incorrect header check".
struct ZlibError : std::runtime_error {
    int code;
    ZlibError(int c, const std::string& what) : std::runtime_error(what), code(c) {}
};

inline constexpr int kZlibDefaultLevel = -1;  // zlib's default, level 6
inline constexpr size_t kInflateCap = size_t(256) << 20;

// One complete zlib stream of `data` (window 15, memory level 8), byte for
// byte what the host's zlib.compress(data, level) gives.
std::string zlib_compress(std::string_view data, int level = kZlibDefaultLevel);
// The same into `out` (its content replaced, its room reused).
void zlib_compress_into(std::string& out, std::string_view data, int level = kZlibDefaultLevel);

// Inflate one zlib stream; bytes after its end are ignored, as the host does.
// Throws ZlibError for a damaged or truncated stream and for one that inflates
// to more than `cap` bytes.
std::string zlib_decompress(std::string_view data, size_t cap = kInflateCap);

// Inflate and feed the output to `sink` in pieces, without
// keeping it; returns the inflated size.  Same errors as zlib_decompress.
size_t zlib_inflate_each(std::string_view data, const std::function<void(std::string_view)>& sink,
                         size_t cap = kInflateCap);

}  // namespace brivane::core
