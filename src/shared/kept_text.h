// Serialised texts kept between calls: a piece of the bytes of a file as
// read (or a text of its own), and the proof, made on the pool's workers
// while a load builds its objects, that the texts of a vector map as read
// are what the writer makes of their numbers, so the first write after a
// load uses them as they are.  Used by the vector stores.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/number_map.h"
#include "shared/store_files.h"

namespace brivane::shared {

// A piece of kept text: a view into a block it holds (the file's bytes as
// read, or a text of its own).
struct Piece {
    std::shared_ptr<const void> owner;
    std::string_view text;
    size_t block = 0;  // the size of the file's bytes it is part of (0: a text of its own)
    explicit operator bool() const { return owner != nullptr; }
};
// A text of its own.
Piece own_piece(std::string s);

// Pieces of file blocks whose blocks are mostly no longer used (less than
// half of a block's bytes still kept by these pieces) become texts of their
// own, so a block is not held for a few of its members.
void compact_pieces(const std::vector<Piece*>& pieces);

// The proof that the value texts of a first read are what the writer makes
// of their numbers, by member in the file's order.
struct TextProof {
    pid_t pid = ::getpid();  // the process whose pool makes it (a forked child never sees it end)
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false, failed = false;
    std::vector<char> good;               // by member, in the file's order
    std::vector<std::string_view> texts;  // each member's value text (when the proof scanned the bytes)
    // The bytes are in the writer's own layout: "{", the members separated by
    // ", ", each key followed by ": " and its value, the "}" right after the
    // last member (so a write whose first members are these texts begins
    // with the same bytes as the file, one whose last members are ends so).
    bool compact = false;
    FileStamp stamp;  // the file the bytes were read from (set by the caller)
    // Waits (the GIL released when held) while it is being made.
    void wait();
    // True when member `i` is proven (false while it is being made, or when
    // it cannot be had in this process).
    bool proven(size_t i);
};

// What else a member must be for its text to count as proven (called on the
// pool's workers: it must only read): member `i`, its key's text as read
// (quotes included), its `n` numbers at `p`.
using ProofCheck = std::function<bool(size_t i, std::string_view key, const double* p, size_t n)>;

// Starts, on a worker of the pool, the proof of the value texts of the
// vector map in `bytes` (held by `owner` while the task runs): with `scan`,
// its members; without, the task scans the bytes itself and fills
// TextProof::texts, and proves nothing unless the map has `members` members.
// Null when no worker can be had (the first write then proves or formats the
// texts itself).
std::shared_ptr<TextProof> start_text_proof(std::shared_ptr<const void> owner, std::string_view bytes,
                                            std::shared_ptr<const NumberMap> scan, size_t members = 0,
                                            ProofCheck check = nullptr);

}  // namespace brivane::shared
