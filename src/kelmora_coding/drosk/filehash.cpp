// The file content hash: SHA-256 of a file's text as the host reads it in text
// mode (UTF-8, errors replaced, universal newlines), computed over the bytes in
// fixed-size blocks without building the text.
#include "core/fileio.h"
#include "core/utf8.h"
#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/sha256.h"
#include "shared/tasks.h"

namespace brivane::drosk {

namespace {

// Streaming UTF-8 decode with U+FFFD for each maximal ill-formed subpart,
// CR LF and lone CR read as LF, re-encoded as UTF-8 into the digest.  Well
// formed text passes through unchanged, so the input goes to the digest in
// spans, broken only where a CR or an ill-formed sequence is rewritten.
class TextDigest {
public:
    void feed(std::string_view block, bool final) {
        std::string_view in = block;
        if (!carry_.empty()) {
            carry_.append(block);
            in = carry_;
        }
        size_t used = scan(in, final);
        std::string rest(in.substr(used));
        carry_.swap(rest);
    }
    std::string hex() { return sha_.hex(); }

private:
    static bool plain_ascii8(const unsigned char* p) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        uint64_t x = w ^ (ones * '\r');  // a zero byte where w holds a CR
        return ((w & highs) | ((x - ones) & ~x & highs)) == 0;
    }

    // Returns how many bytes were consumed; an incomplete sequence at the end
    // is left for the next block unless `final`.
    size_t scan(std::string_view s, bool final) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const size_t n = s.size();
        size_t i = 0, span = 0;
        auto flush = [&](size_t upto) {
            if (upto > span) sha_.update(s.substr(span, upto - span));
        };
        if (skip_lf_ && n > 0) {  // the previous block ended with a CR
            if (p[0] == '\n') i = span = 1;
            skip_lf_ = false;
        }
        while (i < n) {
            while (i + 8 <= n && plain_ascii8(p + i)) i += 8;
            if (i >= n) break;
            unsigned c = p[i];
            if (c < 0x80) {
                if (c != '\r') {
                    ++i;
                    continue;
                }
                flush(i);
                sha_.update("\n");
                if (i + 1 < n) {
                    i += p[i + 1] == '\n' ? 2 : 1;
                } else {
                    i += 1;
                    skip_lf_ = true;  // a LF opening the next block belongs to this CR
                }
                span = i;
                continue;
            }
            size_t len;
            unsigned lo, hi;
            len = core::utf8_sequence(static_cast<unsigned char>(c), lo, hi);  // 0: never a lead byte, one U+FFFD
            size_t k = 1;
            while (len && k < len && i + k < n) {
                unsigned b = p[i + k];
                bool ok = k == 1 ? (b >= lo && b <= hi) : ((b & 0xC0) == 0x80);
                if (!ok) break;
                ++k;
            }
            if (len && k == len) {
                i += len;  // well formed: stays in the span
                continue;
            }
            flush(i);
            if (len && i + k == n && !final) return i;  // wait for the rest of the sequence
            sha_.update("\xEF\xBF\xBD");  // the maximal subpart p[i, i+k)
            i += k;
            span = i;
        }
        flush(n);
        return n;
    }

    core::Sha256 sha_;
    std::string carry_;
    bool skip_lf_ = false;
};

}  // namespace

std::string text_hash_bytes(std::string_view data) {
    TextDigest d;
    d.feed(data, true);
    return d.hex();
}

// The file's text hash; touches no Python object (safe on any thread).
static std::optional<std::string> hash_file_raw(const std::string& path) {
    TextDigest d;
    try {
        core::read_regular_file(path, [&](std::string_view block) { d.feed(block, false); });
    } catch (const core::OsError&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    d.feed({}, true);
    return d.hex();
}

std::optional<std::string> text_hash_file(const std::string& path) {
    return without_gil([&] { return hash_file_raw(path); });
}

std::vector<FileCheck> check_files(const std::vector<std::optional<std::string>>& paths) {
    const size_t n = paths.size();
    std::vector<FileCheck> out(n);
    auto check_one = [&](size_t i) {
        FileCheck& r = out[i];
        struct stat st;
        if (!paths[i] || ::stat(paths[i]->c_str(), &st) != 0) {
            r.state = FileState::Missing;
            return;
        }
        try {
            std::optional<std::string> h = hash_file_raw(*paths[i]);
            r.state = h ? FileState::Hashed : FileState::Unreadable;
            if (h) r.hex = std::move(*h);
        } catch (...) {
            r.state = FileState::Unreadable;
        }
    };

    nb::gil_scoped_release unlocked;
    shared::run_tasks(n, shared::core_helpers(), check_one);
    return out;
}

}  // namespace brivane::drosk
