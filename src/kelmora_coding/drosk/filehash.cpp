// The file content hash: SHA-256 of a file's text as the host reads it in text
// mode (UTF-8, errors replaced, universal newlines), computed over the bytes in
// fixed-size blocks without building the text.
#include "store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/sha256.h"

namespace brivane::drosk {

namespace {

// Streaming UTF-8 decode with U+FFFD for each maximal ill-formed subpart,
// CR LF and lone CR read as LF, re-encoded as UTF-8 into the digest.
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
        flush(final);
    }
    std::string hex() {
        flush(true);
        return sha_.hex();
    }

private:
    void emit(char c) { out_.push_back(c); }
    void emit_replacement() {
        out_.append("\xEF\xBF\xBD");
        after_cr_ = false;
    }
    void flush(bool all) {
        if (all || out_.size() >= (1u << 16)) {
            sha_.update(out_);
            out_.clear();
        }
    }

    // Returns how many bytes were consumed; an incomplete sequence at the end
    // is left for the next block unless `final`.
    size_t scan(std::string_view s, bool final) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        size_t n = s.size(), i = 0;
        while (i < n) {
            unsigned c = p[i];
            if (c < 0x80) {
                if (c == '\r') {
                    emit('\n');
                    after_cr_ = true;
                } else if (c == '\n') {
                    if (!after_cr_) emit('\n');
                    after_cr_ = false;
                } else {
                    emit(static_cast<char>(c));
                    after_cr_ = false;
                }
                ++i;
                continue;
            }
            size_t len;
            unsigned lo = 0x80, hi = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) len = 2;
            else if (c >= 0xE0 && c <= 0xEF) {
                len = 3;
                if (c == 0xE0) lo = 0xA0;
                if (c == 0xED) hi = 0x9F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                len = 4;
                if (c == 0xF0) lo = 0x90;
                if (c == 0xF4) hi = 0x8F;
            } else {
                emit_replacement();
                ++i;
                continue;
            }
            size_t k = 1;
            while (k < len && i + k < n) {
                unsigned b = p[i + k];
                bool ok = k == 1 ? (b >= lo && b <= hi) : ((b & 0xC0) == 0x80);
                if (!ok) break;
                ++k;
            }
            if (k == len) {
                out_.append(s.substr(i, len));
                after_cr_ = false;
                i += len;
            } else if (i + k == n && !final) {
                return i;  // wait for the rest of the sequence
            } else {
                emit_replacement();  // the maximal subpart p[i, i+k)
                i += k;
            }
        }
        return n;
    }

    core::Sha256 sha_;
    std::string out_, carry_;
    bool after_cr_ = false;
};

}  // namespace

std::string text_hash_bytes(std::string_view data) {
    TextDigest d;
    d.feed(data, true);
    return d.hex();
}

std::optional<std::string> text_hash_file(const std::string& path) {
    return without_gil([&]() -> std::optional<std::string> {
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        TextDigest d;
        static constexpr size_t kBlock = 1 << 16;
        std::string buf(kBlock, '\0');
        for (;;) {
            ssize_t r = ::read(fd, buf.data(), kBlock);
            if (r < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                return std::nullopt;
            }
            if (r == 0) break;
            d.feed(std::string_view(buf.data(), static_cast<size_t>(r)), false);
        }
        ::close(fd);
        d.feed({}, true);
        return d.hex();
    });
}

}  // namespace brivane::drosk
