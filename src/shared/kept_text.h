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

// What else a member must be for its text to count as proven (called on the
// pool's workers, or on the thread that gives it: it must only read): member
// `i`, its key's text as read (quotes included), its `n` numbers at `p`.
using ProofCheck = std::function<bool(size_t i, std::string_view key, const double* p, size_t n)>;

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
    // A proof started without a scan (start_text_proof(owner, bytes)): the
    // count of members the caller's objects hold and what else each must be,
    // once the caller has made them.  The proof is done when both its scan
    // and this call are (whichever ends last checks the members, on its own
    // thread).  Call it once, without the GIL.
    void finish(size_t members, ProofCheck check);

   private:
    friend struct ProofScan;
    friend std::shared_ptr<TextProof> start_text_proof(std::shared_ptr<const void>, std::string_view);
    void check_members();  // the members against `check_`, then done
    bool scanned_ = false, given_ = false;
    std::shared_ptr<const NumberMap> map_;  // the scan, until the members are checked
    std::shared_ptr<const void> owner_;     // holds bytes_ until then
    std::string_view bytes_;
    size_t members_ = 0;
    ProofCheck check_;
};

// Starts, on a worker of the pool, the proof of the value texts of the
// vector map in `bytes` (held by `owner` while the task runs), whose
// members `scan` holds.  Null when no worker can be had (the first write
// then proves or formats the texts itself).
std::shared_ptr<TextProof> start_text_proof(std::shared_ptr<const void> owner, std::string_view bytes,
                                            std::shared_ptr<const NumberMap> scan);
// The same for bytes the caller has not scanned: the task scans them itself
// (filling TextProof::texts) while the caller builds its objects from them,
// and the proof ends once TextProof::finish gives what the members must
// match; it proves nothing unless the map has that many members.
std::shared_ptr<TextProof> start_text_proof(std::shared_ptr<const void> owner, std::string_view bytes);

}  // namespace brivane::shared
