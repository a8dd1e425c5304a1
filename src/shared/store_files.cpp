// Store files: stamped reads, durable rewrites, JSON framing, move-aside.
#include "shared/store_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <exception>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "bridge/fast_path.h"
#include "bridge/json.h"
#include "bridge/log.h"
#include "bridge/py.h"
#include "core/fileio.h"
#include "core/float_digits.h"
#include "core/utf8.h"
#include "shared/tasks.h"

namespace brivane::shared {

using bridge::without_gil;

// ---------------------------------------------------------------- FileStamp

static int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// On the read path `st` is the one filled in when the file was opened, before its bytes were read.
// A file modified during the read then has later times than the stamp, so the next matches() fails
// and the file is read again.
void FileStamp::adopt(const struct stat& st) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
    mtime_ns_ = ns_of(st.st_mtim);
    ctime_ns_ = ns_of(st.st_ctim);
    state_ = State::Present;
}

// The change time is compared as well because a program can set the modification time back after
// an edit, but not the change time.
bool FileStamp::records(const struct stat& st) const {
    return state_ == State::Present && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
           ns_of(st.st_mtim) == mtime_ns_ && ns_of(st.st_ctim) == ctime_ns_;
}

bool FileStamp::matches(const std::string& path) const {
    // An unknown stamp does not match even an absent file, so after reset() the caller has to look
    // at the file again.
    if (state_ == State::Unknown) return false;
    struct stat st;
    // Only ENOENT counts as still absent. Another stat failure, such as a directory that may not
    // be searched, says nothing about the file and so matches nothing.
    if (::stat(path.c_str(), &st) != 0) return state_ == State::Missing && errno == ENOENT;
    return records(st);
}

// Asks the descriptor rather than the path, so the answer is about the very file whose bytes would
// be read, whatever is at the path by now. A stamp of an absent file cannot match.
bool FileStamp::matches_open(int fd) const {
    struct stat st;
    return state_ == State::Present && ::fstat(fd, &st) == 0 && records(st);
}

void FileStamp::swap(FileStamp& o) noexcept {
    std::swap(state_, o.state_);
    std::swap(dev_, o.dev_);
    std::swap(ino_, o.ino_);
    std::swap(size_, o.size_);
    std::swap(mtime_ns_, o.mtime_ns_);
    std::swap(ctime_ns_, o.ctime_ns_);
}

// Stricter than note(): absence or anything but a regular file leaves the stamp unknown, since
// right after a write neither is an expected state worth remembering.
void FileStamp::capture(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reset();  // unknown: the next use re-reads
        return;
    }
    adopt(st);
}

void FileStamp::note(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        adopt(st);
    } else if (errno == ENOENT) {
        set_missing();
    } else {
        reset();
    }
}

// ---------------------------------------------------------------- kept read block

// Kept blocks larger than this go back to the system after use; pages past
// kKeptReadHot are left for the system to take back lazily (MADV_FREE: they
// stay mapped, and cost no fault when read into again, until memory runs short).
constexpr size_t kKeptReadMax = size_t{1} << 30;
constexpr size_t kKeptReadHot = size_t{1} << 26;
// Bytes asked for by one read().
constexpr size_t kReadPiece = size_t{4} << 20;

// Owns its memory through malloc and realloc. `busy` marks the kept block as lent to a live
// FileBytes and has no meaning for a block of its own.
struct FileBytes::Block {
    char* data = nullptr;
    size_t cap = 0;
    bool busy = false;
    ~Block() { std::free(data); }
    void fit(size_t n) {
        // Only ever grows, and realloc keeps the bytes already there, which read_from relies on
        // when it enlarges the block halfway through a file. On failure `data` still owns the old
        // memory.
        if (n <= cap) return;
        char* p = static_cast<char*>(std::realloc(data, n));
        if (!p) throw std::bad_alloc();
        data = p;
        cap = n;
    }
};

namespace {
thread_local FileBytes::Block* tl_kept = nullptr;
// Frees the kept block when its thread ends. A thread_local object with a destructor is set up
// only in threads that use it, which is why the FileBytes constructor names this one without
// needing its value.
thread_local struct KeptOwner {
    ~KeptOwner() { delete tl_kept; }
} tl_kept_owner;
}  // namespace

FileBytes::FileBytes() {
    (void)tl_kept_owner;
    if (!tl_kept) tl_kept = new Block();
    // A second FileBytes alive on the same thread must not read into the block the first one's
    // view points at, so it gets one of its own.
    if (!tl_kept->busy) {
        block_ = tl_kept;
        block_->busy = true;
    } else {
        block_ = new Block();
    }
}

FileBytes::~FileBytes() {
    // tl_kept is the current thread's pointer, so a FileBytes has to be destroyed on the thread
    // that created it; on another one the kept block would be taken for an own block and deleted.
    if (block_ != tl_kept) {
        delete block_;
        return;
    }
    block_->busy = false;
    if (block_->cap > kKeptReadMax) {
        std::free(block_->data);
        // Null and zero together make the next fit() start from nothing, since realloc of a null
        // pointer allocates. The Block itself stays for later reads.
        block_->data = nullptr;
        block_->cap = 0;
    } else if (block_->cap > kKeptReadHot) {
        const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
        const uintptr_t base = reinterpret_cast<uintptr_t>(block_->data);
        // Rounded up here and down below, so that only pages lying wholly inside the block are
        // given up; its edges may share a page with other heap data. With 4096-byte pages and a
        // block at 4112, the 64 MiB mark is 67112976 and `from` becomes 67117056.
        const uintptr_t from = (base + kKeptReadHot + page - 1) & ~(page - 1);
        const uintptr_t to = (base + block_->cap) & ~(page - 1);
        // A block barely over the mark may hold no whole page past it, and the unsigned length
        // would then wrap around.
        if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
    }
}

void FileBytes::read_from(int fd, const std::string& path, size_t hint) {
    size_t used = 0;
    // The hint is only a starting size. The file may have grown or shrunk since its stat, so the
    // loop goes on until read() returns 0.
    block_->fit(hint + 1);
    for (;;) {
        // Keeps at least 1 MiB free before each read, so `want` is never 0 and a result of 0 can
        // only mean the end of the file. A 10 MiB file in a new block is read as 4, 4 and 2 MiB;
        // the one byte then left makes the block double before the last, empty read.
        if (block_->cap - used < kReadPiece / 4) block_->fit(std::max(block_->cap * 2, used + kReadPiece));
        size_t want = std::min(block_->cap - used, kReadPiece);
        ssize_t r = ::read(fd, block_->data + used, want);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Saved first, because building the message may itself change errno.
            int e = errno;
            throw core::OsError(e, path, std::string("read: ") + std::strerror(e) + ": '" + path + "'");
        }
        if (r == 0) break;
        used += static_cast<size_t>(r);
    }
    // Set after the loop because fit() may have moved the block while it grew.
    data_ = block_->data;
    size_ = used;
}

namespace {

// Opens `path` (a regular file only), reads it whole into `out` (a FileBytes
// or a FileBlock) and takes its stamp; false when there is no such file.
template <class Out>
bool read_whole_nogil(const std::string& path, Out& out, FileStamp* stamp) {
    struct stat st;
    int fd = core::open_regular(path, st);
    if (fd < 0) {
        if (stamp) stamp->set_missing();
        return false;
    }
    try {
        // Passes 0 for a file that reports no size, so that a negative or zero st_size never turns
        // into a huge allocation.
        out.read_from(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // Taken only after a complete read: when read_from throws, the stamp keeps what it held
    // before.
    if (stamp) stamp->adopt(st);
    return true;
}

}  // namespace

bool read_file_nogil(const std::string& path, FileBytes& out, FileStamp* stamp) {
    return read_whole_nogil(path, out, stamp);
}

FileBlock::~FileBlock() { std::free(data_); }

void FileBlock::assign(std::string_view bytes) {
    // The extra byte keeps the request above zero for empty input, where malloc(0) may return null
    // and look like a failure.
    char* data = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (!data) throw std::bad_alloc();
    std::memcpy(data, bytes.data(), bytes.size());
    // Freed only after the copy, so `bytes` may be a view into this block's own old contents.
    std::free(data_);
    data_ = data;
    size_ = bytes.size();
}

void FileBlock::read_from(int fd, const std::string& path, size_t hint) {
    auto fail = [&](int e) {
        throw core::OsError(e, path, std::string("read: ") + std::strerror(e) + ": '" + path + "'");
    };
    size_t cap = hint + 1;
    char* data = static_cast<char*>(std::malloc(cap));
    if (!data) throw std::bad_alloc();
    core::advise_large_pages(data, cap);
    std::free(data_);
    // The object owns the new block before any reading starts, so an exception from a task leaks
    // nothing. With the size at 0 the view stays empty until the read is complete.
    data_ = data;
    size_ = 0;
    // The expected size in stretches read at once: the copies and the first
    // touch of the block's pages are spread over the workers.
    const size_t pieces = std::clamp<size_t>(hint / kReadPiece, 1, core_helpers() + 1);
    std::vector<size_t> got(pieces, 0);
    // With a hint of 10 MiB and enough helpers there are 2 pieces of 5 MiB each. The last piece
    // also takes the remainder of this division.
    const size_t stretch = hint / pieces;
    // Each task uses pread with its own offset, so the tasks share the descriptor without
    // disturbing one another through a common file position. Offsets count from the start of the
    // file.
    run_tasks(pieces, pieces - 1, [&](size_t i) {
        const size_t from = i * stretch, to = i + 1 == pieces ? hint : from + stretch;
        size_t at = from;
        while (at < to) {
            ssize_t r = ::pread(fd, data_ + at, std::min(to - at, kReadPiece), off_t(at));
            if (r < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            if (r == 0) break;
            at += size_t(r);
        }
        // Each task writes only its own slot, so the vector needs no lock.
        got[i] = at - from;
    });
    // A file that shrank meanwhile ends at the first short stretch.
    size_t used = 0;
    // Counts the unbroken run of bytes from the start. Data read after a short stretch would have
    // a gap before it, so it is not counted, and with `used` below the hint the growing loop is
    // skipped too.
    for (size_t i = 0; i < pieces; ++i) {
        used += got[i];
        const size_t full = i + 1 == pieces ? hint - i * stretch : stretch;
        if (got[i] < full) break;
    }
    // A file that grew meanwhile: the rest, read in order.
    if (used == hint) {
        for (;;) {
            // As in FileBytes::read_from, room is made before each read so that 0 means the end of
            // the file. No task is running any more, so the block may move.
            if (cap - used < kReadPiece / 4) {
                const size_t ncap = std::max(cap * 2, used + kReadPiece);
                char* p = static_cast<char*>(std::realloc(data_, ncap));
                if (!p) throw std::bad_alloc();
                data_ = p;
                cap = ncap;
            }
            ssize_t r = ::pread(fd, data_ + used, std::min(cap - used, kReadPiece), off_t(used));
            if (r < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            if (r == 0) break;
            used += size_t(r);
        }
    }
    size_ = used;
}

bool read_file_block_nogil(const std::string& path, FileBlock& out, FileStamp* stamp) {
    return read_whole_nogil(path, out, stamp);
}

namespace {

// The kept text of diff_file_nogil: pieces found by offset.
class PiecedText {
public:
    // Keeps a reference to the vector, which must outlive this object. at_ holds each piece's
    // start and then the total length: pieces of 3, 0 and 5 bytes give 0, 3, 3, 8.
    explicit PiecedText(const std::vector<std::string_view>& pieces) : pieces_(pieces) {
        at_.reserve(pieces.size() + 1);
        size_t at = 0;
        for (std::string_view p : pieces) {
            at_.push_back(at);
            at += p.size();
        }
        at_.push_back(at);
    }
    size_t size() const { return at_.back(); }
    // The first offset in [0, n) where `p` differs from the text at `from`
    // (which holds at least n bytes), or n.
    size_t first_diff(size_t from, const char* p, size_t n) const {
        size_t at = n;
        walk(from, n, [&](const char* q, size_t done, size_t len) {
            // Whole stretches are compared with memcmp, and bytes are looked at singly only in the
            // one that differs. That scan needs no bound because a difference is known to exist.
            if (std::memcmp(q, p + done, len) == 0) return true;
            size_t k = 0;
            while (q[k] == p[done + k]) ++k;
            at = done + k;
            return false;
        });
        return at;
    }
    // One past the last offset in [0, n) where `p` differs from the text at
    // `from`, or 0.
    size_t last_diff_end(size_t from, const char* p, size_t n) const {
        // The walk goes forwards, so it cannot stop at the first difference: each later differing
        // stretch overwrites `end`, and the last one stands.
        size_t end = 0;
        walk(from, n, [&](const char* q, size_t done, size_t len) {
            if (std::memcmp(q, p + done, len) != 0) {
                size_t k = len;
                while (q[k - 1] == p[done + k - 1]) --k;
                end = done + k;
            }
            return true;
        });
        return end;
    }

private:
    // f(bytes, done, len) for each stretch of the text [from, from + n) that
    // lies in one piece (`done` bytes of the range before it), until f says false.
    template <class F>
    void walk(size_t from, size_t n, F f) const {
        // An empty range may start at the very end of the text, where piece_at would find no piece
        // and run past the vector.
        if (n == 0) return;
        size_t i = piece_at(from), done = 0;
        while (done < n) {
            // Non-zero only in the first stretch; each later one begins at its piece's start. An
            // empty piece on the way gives a length of 0, which compares equal and only moves `i`
            // on.
            const size_t off = from + done - at_[i];
            const size_t len = std::min(pieces_[i].size() - off, n - done);
            if (!f(pieces_[i].data() + off, done, len)) return;
            done += len;
            ++i;
        }
    }
    // Needs off < size(). The search leaves out the final total. With starts 0, 3, 3, 8 and offset
    // 3 it lands on the third piece, past the empty second one.
    size_t piece_at(size_t off) const {
        // The last piece starting at or before off that is not empty.
        size_t i = size_t(std::upper_bound(at_.begin(), at_.end() - 1, off) - at_.begin()) - 1;
        while (pieces_[i].empty() || at_[i] + pieces_[i].size() <= off) ++i;
        return i;
    }
    const std::vector<std::string_view>& pieces_;
    std::vector<size_t> at_;
};

constexpr size_t kDiffBuffer = size_t{256} << 10;  // stays in the cache while compared

// Fills all n bytes or throws, so callers never have to handle a short result.
void pread_all(int fd, const std::string& path, char* out, size_t n, size_t at) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, off_t(at + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            throw core::OsError(e, path, std::string("read: ") + std::strerror(e) + ": '" + path + "'");
        }
        if (r == 0) {
            // Shorter than its stamp said: another writer truncated it in place.
            throw core::OsError(EIO, path, "read: the file changed while it was read: '" + path + "'");
        }
        got += size_t(r);
    }
}

}  // namespace

FileDiff diff_file_nogil(int fd, const std::string& path, size_t size, const std::vector<std::string_view>& pieces) {
    const PiecedText kept(pieces);
    FileDiff d;
    d.size = size;
    d.kept = kept.size();
    const size_t common = std::min(d.size, d.kept);
    // In the file's offsets: the head is the first difference with both texts
    // aligned at their starts, the tail starts after the last difference with
    // both aligned at their ends.
    const size_t chunks = (size + kDiffBuffer - 1) / kDiffBuffer;
    const size_t tasks = std::clamp<size_t>(chunks, 1, 4 * (core_helpers() + 1));
    // The starting values mean no difference found: `size` loses every minimum and 0 every maximum
    // taken below. An empty file runs one task with no chunks and leaves them so.
    std::vector<size_t> first(tasks, size), last_end(tasks, 0);
    run_tasks(tasks, std::min(tasks - 1, core_helpers()), [&](size_t t) {
        // Each thread's own buffer, kept: its pages are touched once.
        thread_local std::unique_ptr<char[]> buf(new char[kDiffBuffer]);
        // Splits the chunks evenly without gaps: 10 chunks in 4 tasks give 0-2, 2-5, 5-7 and 7-10,
        // each end exclusive.
        const size_t c0 = chunks * t / tasks, c1 = chunks * (t + 1) / tasks;
        bool head_found = false;
        for (size_t c = c0; c < c1; ++c) {
            const size_t at = c * kDiffBuffer, n = std::min(kDiffBuffer, size - at);
            pread_all(fd, path, buf.get(), n, at);
            if (!head_found) {
                // Aligned at the starts: bytes past the kept text all differ.
                const size_t cmp = at < d.kept ? std::min(n, d.kept - at) : 0;
                // When the kept text ends inside this chunk and all before that agrees, k equals
                // cmp, which is below n, so the difference is placed just where the kept text
                // ends. A chunk wholly past it gives k = 0.
                size_t k = cmp ? kept.first_diff(at, buf.get(), cmp) : 0;
                if (k < n) {
                    first[t] = at + k;
                    // Chunks go upwards, so the first hit is the task's smallest. The task still
                    // reads the rest, because the last difference may lie in any later chunk.
                    head_found = true;
                }
            }
            // Aligned at the ends: file offset x is kept offset x + kept - size.
            const size_t lo = d.kept >= d.size ? 0 : d.size - d.kept;  // first file offset with a kept byte
            // With the ends aligned, none of this chunk has a counterpart in the kept text, so all
            // of it counts as different.
            if (at + n <= lo) {
                last_end[t] = at + n;
                continue;
            }
            const size_t skip = at < lo ? lo - at : 0;
            // The additions come before the subtraction on purpose: at + skip is at least lo, so
            // the unsigned result does not wrap when the file is longer than the kept text.
            size_t e = kept.last_diff_end(at + skip + d.kept - d.size, buf.get() + skip, n - skip);
            if (e) last_end[t] = at + skip + e;
            else if (skip) last_end[t] = at + skip;
        }
    });
    d.head = std::min(*std::min_element(first.begin(), first.end()), common);
    const size_t end = *std::max_element(last_end.begin(), last_end.end());
    // Limited to what the head leaves of the shorter text. For kept "abcabc" and file "abcabcabc"
    // the head is 6 and the last difference ends at 3, so 6 bytes match at the end too, but the
    // tail is cut to 0 rather than counting the kept bytes twice.
    d.tail = std::min(size - end, common - d.head);
    if (d.size == d.kept && d.head == d.size) d.tail = 0;
    return d;
}

// Needs from <= to, since the length is an unsigned difference.
std::string read_range_nogil(int fd, const std::string& path, size_t from, size_t to) {
    std::string out(to - from, '\0');
    pread_all(fd, path, out.data(), out.size(), from);
    return out;
}

bool read_file(const std::string& path, FileBytes& out, FileStamp* stamp) {
    return without_gil([&]() -> bool { return read_file_nogil(path, out, stamp); });
}

void write_file(const std::string& path, std::string_view data, FileStamp* stamp) {
    // Forgotten before the write starts: if the write throws, the stamp matches nothing and the
    // next use reads the file again instead of relying on an old identity.
    if (stamp) stamp->reset();
    without_gil([&] {
        core::write_file_durable(path, data);
        if (stamp) stamp->capture(path);
    });
}

// Any kind of file counts, and any stat failure counts as absent. A symbolic link is followed, so
// a dangling one gives false.
bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- JSON

static bool utf8_valid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            // A byte outside ASCII has its top bit set, so one test covers eight bytes. memcpy is
            // used for the load because `p + i` need not be aligned.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned c = p[i];
        // Handles the ASCII bytes in front of a non-ASCII one within a word, and the last few
        // bytes when fewer than eight remain.
        if (c < 0x80) { ++i; continue; }
        size_t len;
        unsigned lo, hi;
        len = core::utf8_sequence(static_cast<unsigned char>(c), lo, hi);
        if (len == 0) return false;
        // Comes before any look at the following bytes, so a sequence cut off at the end of the
        // text is rejected without reading past it.
        if (i + len > n) return false;
        // The second byte has a range of its own because some lead bytes narrow it: after E0 it
        // must be A0 to BF, as lower values would be overlong forms.
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

static PyObject* json_decode_error() {
    static PyObject* cls = [] {
        nb::object m = nb::module_::import_("json");
        return nb::object(m.attr("JSONDecodeError")).release().ptr();  // kept for the process
    }();
    return cls;
}

nb::object parse_json_bytes(std::string_view bytes, bool tolerant) {
    // Applies with `tolerant` too: bytes that are not UTF-8 raise instead of giving an empty
    // handle. That is why json_damaged checks the encoding itself before it calls here.
    if (!utf8_valid(bytes)) {
        // The host's decoder raises the exact UnicodeDecodeError.
        PyObject* r = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
        if (!r) throw nb::python_error();
        nb::object text = nb::steal(r);
        return tolerant ? nb::object() : bridge::json_loads_str(text);
    }
    if (!tolerant) return bridge::json_loads(bytes);
    try {
        return bridge::json_loads(bytes);
    } catch (nb::python_error& e) {
        // Only the decoder's own error means damaged text. Others, such as running out of memory,
        // are passed on so that a good file is not taken for a broken one.
        if (e.matches(json_decode_error())) return nb::object();
        throw;
    }
}

bool json_damaged(std::string_view bytes) {
    if (!utf8_valid(bytes)) return true;
    return !parse_json_bytes(bytes, true).is_valid();
}

void guard_overwrite(nb::handle module, const std::string& path, const FileStamp& stamp) {
    // One stat is enough in the usual case, including a file recorded as absent that still is.
    // Only a file changed by someone else is read.
    if (stamp.matches(path)) return;
    FileBytes old;
    // An absent file or one holding valid JSON is left alone. Only unreadable content is moved
    // away, so that the coming overwrite does not destroy it.
    if (read_file(path, old) && json_damaged(old.view())) move_aside(module, path, "not valid JSON");
}

void move_aside(nb::handle module, const std::string& path, const char* why) {
    std::string moved = without_gil([&] { return core::move_aside_corrupt(path); });
    if (moved.empty()) return;
    bridge::log_for_module(module, "brivane_mcp", bridge::LogLevel::warning,
                           std::string("Damaged store file ") + path + " (" + why + ") moved aside to " + moved);
}

std::string dump_indented(nb::handle v, bool default_str) {
    bridge::DumpOptions o = bridge::dump_indent2();
    o.default_str = default_str;
    return bridge::json_dumps(v, o);
}

// Indents every line but the first, whose indent comes from join_members or write_members. An
// object whose key line has two spaces and whose closing brace has none comes out with four and
// two.
std::string nest(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    size_t i = 0;
    for (;;) {
        size_t j = s.find('\n', i);
        if (j == std::string_view::npos) {
            out.append(s.substr(i));
            return out;
        }
        out.append(s.substr(i, j + 1 - i));
        out.append("  ");
        i = j + 1;
    }
}

// Plain items written on the workers without the GIL (bridge/fast_path.h).
static bridge::FastPath k_workers{"store_files.plain_items"};

std::vector<std::string> nested_items(nb::handle list, bool default_str) {
    // The items as they are now, held: host code run for an item written here
    // (a str() of default_str) may change the list.
    nb::object held = nb::steal(PySequence_Tuple(list.ptr()));
    if (!held.is_valid()) throw nb::python_error();
    PyObject* l = held.ptr();
    const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(l));
    std::vector<std::string> items(n);
    // A vector of char rather than of bool: workers set neighbouring entries at the same time, and
    // bool entries would share bytes.
    std::vector<char> written(n, 0);
    const bridge::DumpOptions o = bridge::dump_indent2();
    constexpr size_t per_task = 16;
    if (k_workers.open())
        run_blocks(n, per_task, core_helpers(), [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i)
                written[i] = bridge::json_dumps_plain(PyTuple_GET_ITEM(l, static_cast<Py_ssize_t>(i)), o, 1, items[i]);
        });
    // Takes what the workers could not write, or every item when the gate is closed. The
    // assignment replaces anything a failed attempt left in items[i].
    for (size_t i = 0; i < n; ++i)
        if (!written[i]) items[i] = nest(dump_indented(PyTuple_GET_ITEM(l, static_cast<Py_ssize_t>(i)), default_str));
    return items;
}

template <class T>
static std::string float_list(const T* p, size_t n) {
    std::string s;
    // An estimate only; the string still grows if the numbers come out longer.
    s.reserve(n * 22 + 2);
    s.push_back('[');
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ", ";
        // The text is that of the widened value, so a float32 0.1 is written as
        // 0.10000000149011612.
        const double x = double(p[i]);
        if (x != x)
            s += "NaN";
        else if (x == std::numeric_limits<double>::infinity())
            s += "Infinity";
        else if (x == -std::numeric_limits<double>::infinity())
            s += "-Infinity";
        else
            bridge::append_float_repr(s, x);
    }
    s.push_back(']');
    return s;
}

std::string json_float_list(const double* p, size_t n) { return float_list(p, n); }

template <class At>
static bool float_list_is(std::string_view text, size_t n, At at) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // The length test comes first so that a lone "[" is not taken for both brackets.
    if (text.size() < 2 || *p != '[' || end[-1] != ']') return false;
    ++p;
    char buf[core::kFloatReprRoom];
    for (size_t i = 0; i < n; ++i) {
        if (i) {
            if (end - p < 2 || p[0] != ',' || p[1] != ' ') return false;
            p += 2;
        }
        const double x = at(i);
        std::string_view t;
        if (x != x)
            t = "NaN";
        else if (x == std::numeric_limits<double>::infinity())
            t = "Infinity";
        else if (x == -std::numeric_limits<double>::infinity())
            t = "-Infinity";
        else
            t = std::string_view(buf, size_t(core::float_repr(buf, x) - buf));
        if (size_t(end - p) < t.size() || std::memcmp(p, t.data(), t.size()) != 0) return false;
        p += t.size();
    }
    // All numbers matched, so only the closing bracket may be left. "[0.5, 1.0]" checked against
    // one number stops at the comma and fails; with n = 0 only "[]" passes.
    return p == end - 1;
}

bool is_json_float_list(std::string_view text, PyObject* const* items, size_t n) {
    return float_list_is(text, n, [items](size_t i) { return PyFloat_AS_DOUBLE(items[i]); });
}

bool is_json_float_list(std::string_view text, const double* p, size_t n) {
    return float_list_is(text, n, [p](size_t i) { return p[i]; });
}
std::string json_float_list(const float* p, size_t n) { return float_list(p, n); }

template <char Open, char Close>
static std::string join_members(const std::vector<std::string>& items) {
    // An empty list has no line breaks, as json.dumps writes it even with an indent.
    if (items.empty()) return std::string{Open, Close};
    // Four bytes per member cover the longest separator and four more the brackets and last line
    // break, so the appends below never reallocate.
    size_t total = 4;
    for (const auto& s : items) total += s.size() + 4;
    std::string out;
    out.reserve(total);
    out.push_back(Open);
    for (size_t i = 0; i < items.size(); ++i) {
        out.append(i ? ",\n  " : "\n  ");
        out.append(items[i]);
    }
    out.push_back('\n');
    out.push_back(Close);
    return out;
}

std::string join_list(const std::vector<std::string>& items) { return join_members<'[', ']'>(items); }
std::string join_object(const std::vector<std::string>& members) { return join_members<'{', '}'>(members); }

// The bytes of join_members, as parts that point into the members.
template <char Open, char Close>
static void write_members(const std::string& path, const std::vector<std::string>& items, FileStamp* stamp) {
    // Static because `parts` only points at these bytes. The member strings are pointed at as well
    // and must not change until the write returns, even while the GIL is released.
    static constexpr char open[] = {Open}, close[] = {'\n', Close}, empty[] = {Open, Close};
    static constexpr std::string_view first = "\n  ", next = ",\n  ";
    std::vector<std::string_view> parts;
    if (items.empty()) {
        parts.emplace_back(empty, 2);
    } else {
        parts.reserve(2 * items.size() + 2);
        parts.emplace_back(open, 1);
        for (size_t i = 0; i < items.size(); ++i) {
            parts.push_back(i ? next : first);
            parts.emplace_back(items[i]);
        }
        parts.emplace_back(close, 2);
    }
    if (stamp) stamp->reset();
    without_gil([&] {
        core::write_file_durable_parts(path, parts);
        if (stamp) stamp->capture(path);
    });
}

void write_list(const std::string& path, const std::vector<std::string>& items, FileStamp* stamp) {
    write_members<'[', ']'>(path, items, stamp);
}

bool is_list_text(std::string_view text, const std::vector<std::string>& items) {
    if (items.empty()) return text == "[]";
    size_t at = 0;
    auto take = [&](std::string_view part) {
        // `at` never passes the end of the text, so the subtraction cannot wrap.
        if (text.size() - at < part.size() || text.compare(at, part.size(), part) != 0) return false;
        at += part.size();
        return true;
    };
    if (!take("[")) return false;
    for (size_t i = 0; i < items.size(); ++i)
        if (!take(i ? ",\n  " : "\n  ") || !take(items[i])) return false;
    return take("\n]") && at == text.size();
}

void write_object(const std::string& path, const std::vector<std::string>& members, FileStamp* stamp) {
    write_members<'{', '}'>(path, members, stamp);
}

void write_compact_object(const std::string& path, const std::vector<std::string_view>& kv, FileStamp* stamp,
                          const SameMembers* same) {
    static constexpr std::string_view open = "{", close = "}", key_sep = ": ", item_sep = ", ";
    std::vector<std::string_view> parts;
    parts.reserve(kv.size() * 2 + 2);
    parts.push_back(open);
    // `kv` alternates key and value, so each step takes a pair.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
        if (i) parts.push_back(item_sep);
        parts.push_back(kv[i]);
        parts.push_back(key_sep);
        parts.push_back(kv[i + 1]);
    }
    parts.push_back(close);
    // The bytes of the first members and of the last ones (with the "}"),
    // when the file at the path still starts and ends with them.
    const size_t n = kv.size() / 2;
    core::SameEnds ends;
    // The two groups may not share a member, or their bytes would be counted in both the head and
    // the tail.
    if (same && same->stamp && same->first + same->last <= n && (same->first > 0 || same->last > 0)) {
        // For {"a": 1, "b": 2, "c": 3} with one member kept at each end, the head is 7 bytes,
        // {"a": 1, and the tail 7 bytes, "c": 3}. The separators beside the changed middle belong
        // to neither.
        auto member = [&](size_t i) { return kv[2 * i].size() + key_sep.size() + kv[2 * i + 1].size(); };
        if (same->first > 0) {
            ends.head = open.size();
            for (size_t i = 0; i < same->first; ++i) ends.head += (i ? item_sep.size() : 0) + member(i);
        }
        if (same->last > 0) {
            ends.tail = close.size();
            for (size_t i = n - same->last; i < n; ++i) ends.tail += (i + 1 < n ? item_sep.size() : 0) + member(i);
        }
    }
    // `same->stamp` has to be a different object from `stamp`: this reset would otherwise make
    // matches_open() fail below, and the whole file would be written from the parts.
    if (stamp) stamp->reset();
    without_gil([&] {
        int source = -1;
        struct stat st {};
        if (ends.head || ends.tail) {
            try {
                source = core::open_regular(path, st);
            } catch (const core::OsError&) {
                source = -1;  // written from the parts
            }
            // The end's place is counted from the end of the file it
            // replaces, which holds the start before it (both as read).
            if (source >= 0 && (!same->stamp->matches_open(source) || off_t(ends.head + ends.tail) > st.st_size)) {
                ::close(source);
                source = -1;
            }
            // In a 100-byte file a 7-byte tail starts at 93, wherever it will land in the new
            // file. The value is used only when `source` is open.
            ends.tail_at = st.st_size - off_t(ends.tail);
        }
        // Closed like the file a rewrite replaces: its pages are freed off this thread.
        struct Closer {
            int fd;
            off_t size;
            ~Closer() { core::close_in_background(fd, size); }
        } closer{source, st.st_size};
        // The check is handed over as a callback so that the writer can ask again whether the open
        // file is still the recorded one, since another process could change it in place after the
        // test above.
        if (source >= 0)
            core::write_file_durable_copying(path, parts, source, ends,
                                             [&] { return same->stamp->matches_open(source); });
        else
            core::write_file_durable_parts(path, parts);
        if (stamp) stamp->capture(path);
    });
}

}  // namespace brivane::shared
