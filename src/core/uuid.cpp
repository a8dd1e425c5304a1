/*
 * Fills 16 bytes from getrandom, continuing after short reads and interrupted calls, then fixes
 * the version and variant bits and writes the bytes as dashed hex.
 */
#include "core/uuid.h"

#include "core/fileio.h"

#include <sys/random.h>

#include <cerrno>

namespace brivane::core {

std::string uuid4() {
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t r = ::getrandom(b + got, sizeof b - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw OsError(errno, "", "getrandom");
        }
        got += static_cast<size_t>(r);
    }
    // The fixed bits overwrite random ones: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

}  // namespace brivane::core
