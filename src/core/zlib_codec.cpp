/*
 * Compresses and inflates whole zlib streams held in memory. Compression runs deflate over a
 * growing output string, which is trimmed to the bytes produced at the end. Inflation has one
 * loop, zlib_inflate_each, which checks the size cap and hands each piece to a sink;
 * zlib_decompress is a sink that gathers those pieces into one string. Damaged, truncated and
 * oversized streams surface as ZlibError, and exhausted memory in zlib as std::bad_alloc.
 */
#include "core/zlib_codec.h"

#include <zlib.h>

#include <climits>
#include <new>
#include <vector>

namespace brivane::core {

namespace {

// The host's wording: "Error %d while decompressing data[: msg]", with its own
// text for a stream that ends early.
[[noreturn]] void inflate_failed(int code, const z_stream& zs) {
    std::string what = "Error " + std::to_string(code) + " while decompressing data";
    if (code == Z_BUF_ERROR)
        what += ": incomplete or truncated stream";
    else if (zs.msg)
        what += std::string(": ") + zs.msg;
    throw ZlibError(code, what);
}

// Ties inflateEnd to scope, so zlib's state is released on every way out of the inflate loop,
// including an exception thrown by the sink.
struct InflateStream {
    z_stream zs{};
    InflateStream() {
        int rc = inflateInit2(&zs, MAX_WBITS);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) inflate_failed(rc, zs);
    }
    ~InflateStream() { inflateEnd(&zs); }
};

}  // namespace

std::string zlib_compress(std::string_view data, int level) {
    std::string out;
    zlib_compress_into(out, data, level);
    return out;
}

void zlib_compress_into(std::string& out, std::string_view data, int level) {
    z_stream zs{};
    int rc = deflateInit(&zs, level);
    // Both checks come before `out` is cleared, so a refused level leaves the caller's content as
    // it was.
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) throw std::invalid_argument("Bad compression level");
    out.clear();
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
    // deflateBound covers one deflate() call with Z_FINISH for inputs below
    // 4 GiB; larger inputs are fed in pieces.
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    size_t left = data.size();
    size_t produced = 0;
    for (;;) {
        uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
        zs.next_in = const_cast<unsigned char*>(in);
        zs.avail_in = piece;
        // Keeps at least 64 bytes of room, so deflate never starts a pass with a full output
        // buffer.
        if (out.size() - produced < 64) out.resize(out.size() * 2 + 64);
        size_t room = out.size() - produced;
        zs.next_out = reinterpret_cast<unsigned char*>(out.data() + produced);
        zs.avail_out = room > UINT_MAX ? UINT_MAX : static_cast<uInt>(room);
        uInt before_out = zs.avail_out;
        // Z_FINISH may be given only when this piece holds all the remaining input; earlier pieces
        // of a larger input must leave the stream open.
        rc = deflate(&zs, left == piece ? Z_FINISH : Z_NO_FLUSH);
        produced += before_out - zs.avail_out;
        // Input that deflate did not take stays counted in `left` and is offered again, since
        // next_in is set anew on each pass.
        size_t used = piece - zs.avail_in;
        in += used;
        left -= used;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR only means that this pass could not go further; the next one brings more
        // input or room.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            deflateEnd(&zs);
            throw std::runtime_error("zlib deflate failed");
        }
    }
    deflateEnd(&zs);
    out.resize(produced);
}

size_t zlib_inflate_each(std::string_view data, const std::function<void(std::string_view)>& sink, size_t cap) {
    InflateStream s;
    z_stream& zs = s.zs;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
    size_t left = data.size();
    size_t total = 0;
    static constexpr size_t kPiece = 1 << 16;
    std::vector<unsigned char> buf(kPiece);
    for (;;) {
        // Unlike in compression, zlib's own next_in carries over between passes, so new input is
        // given only once the last piece is used up.
        if (zs.avail_in == 0) {
            uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
            zs.next_in = const_cast<unsigned char*>(in);
            zs.avail_in = piece;
            in += piece;
            left -= piece;
        }
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(kPiece);
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t got = kPiece - zs.avail_out;
        if (got) {
            total += got;
            // Checked before the sink runs, so the sink never receives more than `cap` bytes in
            // total. With a cap of 100000, a first piece of 65536 is delivered and a second full
            // one (131072) throws.
            if (total > cap)
                throw ZlibError(Z_DATA_ERROR, "Error -3 while decompressing data: object inflates to more than " +
                                                  std::to_string(cap) + " bytes");
            sink(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
        }
        if (rc == Z_STREAM_END) return total;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_NEED_DICT) inflate_failed(Z_NEED_DICT, zs);
        if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) inflate_failed(rc, zs);
        // Z_OK or Z_BUF_ERROR: more input or more room needed.
        if (zs.avail_in == 0 && left == 0 && got == 0) inflate_failed(Z_BUF_ERROR, zs);
    }
}

std::string zlib_decompress(std::string_view data, size_t cap) {
    // Pieces first, one copy at the end: a stream that overruns the cap never
    // costs more than the cap in memory.
    std::vector<std::string> pieces;
    std::string cur;
    static constexpr size_t kChunk = size_t(1) << 20;
    size_t total = zlib_inflate_each(
        data,
        [&](std::string_view piece) {
            while (!piece.empty()) {
                if (cur.capacity() == 0) cur.reserve(kChunk);
                // A full `cur` is moved away at once, so room is at least 1 here and the loop
                // always advances.
                size_t room = kChunk - cur.size();
                size_t n = piece.size() < room ? piece.size() : room;
                cur.append(piece.data(), n);
                piece.remove_prefix(n);
                if (cur.size() == kChunk) {
                    pieces.push_back(std::move(cur));
                    cur = std::string();
                }
            }
        },
        cap);
    // Output below 1 MiB never filled a chunk and is returned without the joining copy.
    if (pieces.empty()) return cur;
    std::string out;
    out.reserve(total);
    for (auto& p : pieces) {
        out += p;
        // Swapping frees each chunk as soon as it is copied, where clear() could keep its memory
        // until the end.
        std::string().swap(p);
    }
    out += cur;
    return out;
}

}  // namespace brivane::core
