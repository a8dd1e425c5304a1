// Store files shared by the stores: a file's identity as last read or
// written (FileStamp), stamped whole-file reads and durable rewrites, JSON as
// the stores write it (two-space indent, ASCII) and the member cache of a JSON
// object or list file, and moving a damaged file aside with a log line.
//
// Every function here is called with the GIL held and releases it for the
// file I/O.  Callers hold their store lock across a read-modify-write; the
// cache and stamps have no lock of their own.
#pragma once

#include <nanobind/nanobind.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/tasks.h"  // parallel_for

namespace brivane::shared {

namespace nb = nanobind;

// Identity of a file as last read or written by this instance: its device,
// inode, size and change times, compared with a stat of its path.  A stamp
// holds no descriptor, so any number of them costs no open file and a file
// replaced meanwhile is never kept on disk by one.  (Writers replace a file
// by renaming a new one over it, so the new file has another inode while the
// old one still exists; only an inode freed and given again to a file of the
// same size within the same timestamp tick could pass for the old file.)
class FileStamp {
public:
    FileStamp() = default;
    FileStamp(const FileStamp&) = delete;
    FileStamp& operator=(const FileStamp&) = delete;

    void reset() { state_ = State::Unknown; }  // unknown: matches nothing
    void set_missing() { state_ = State::Missing; }
    bool known() const { return state_ != State::Unknown; }
    void adopt(const struct stat& st);
    // True when `path` is still the file (or still absent) this stamp recorded.
    bool matches(const std::string& path) const;
    // Record the file now at `path` (after this instance wrote it).
    void capture(const std::string& path);
    // Record whatever is at `path` now (any kind of file, or its absence; an
    // error leaves the stamp unknown): for a file that failed to read, so
    // that its next change is seen.
    void note(const std::string& path);
    // Records what `o` records (stamps are copied only on purpose).
    void copy_from(const FileStamp& o) {
        FileStamp t;
        t.state_ = o.state_;
        t.dev_ = o.dev_;
        t.ino_ = o.ino_;
        t.size_ = o.size_;
        t.mtime_ns_ = o.mtime_ns_;
        t.ctime_ns_ = o.ctime_ns_;
        swap(t);
    }
    // True when the open file `fd` is the file this stamp recorded.
    bool matches_open(int fd) const;
    void swap(FileStamp& o) noexcept;

private:
    // True when `st` describes the present file this stamp recorded.
    bool records(const struct stat& st) const;
    enum class State { Unknown, Missing, Present } state_ = State::Unknown;
    dev_t dev_{};
    ino_t ino_{};
    off_t size_{};
    int64_t mtime_ns_ = 0, ctime_ns_ = 0;
};

// A store file's bytes, read in large pieces into this thread's kept block
// (pages already touched by earlier reads, so a large file costs no page
// faults), or into a block of its own when the kept one is in use further up
// the stack.  The view lives as long as the object.  The kept block is given
// back to the system when it grows beyond 1 GiB; its pages past 64 MiB are
// left for the system to take back when it runs short of memory.
class FileBytes {
public:
    FileBytes();
    ~FileBytes();
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    std::string_view view() const { return {data_, size_}; }
    // Reads the rest of `fd` (about `hint` bytes); needs no GIL.
    void read_from(int fd, const std::string& path, size_t hint);

    struct Block;  // a kept or own read block

private:
    Block* block_;
    char* data_ = nullptr;
    size_t size_ = 0;
};
// The whole file into `out`; false when it is absent.  Regular files only,
// opened without blocking (a FIFO or device fails like an unreadable file).
// With `stamp`, the stamp records the file read (or its absence).  Call with
// the GIL held (it is released for the I/O).
bool read_file(const std::string& path, FileBytes& out, FileStamp* stamp = nullptr);
// The same for a caller that has released the GIL already (needs none).
bool read_file_nogil(const std::string& path, FileBytes& out, FileStamp* stamp = nullptr);
// A whole file's bytes in a block of their own, for a caller that keeps
// pieces of them after the read.
class FileBlock {
public:
    FileBlock() = default;
    ~FileBlock();
    FileBlock(const FileBlock&) = delete;
    FileBlock& operator=(const FileBlock&) = delete;
    std::string_view view() const { return {data_, size_}; }
    // Reads the rest of `fd` (about `hint` bytes; a large file by several
    // threads at once, each reading its own stretch); needs no GIL.
    void read_from(int fd, const std::string& path, size_t hint);
    // A copy of `bytes`.
    void assign(std::string_view bytes);

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};
// read_file into a block of its own; needs no GIL.
bool read_file_block_nogil(const std::string& path, FileBlock& out, FileStamp* stamp = nullptr);
// Durable rewrite (temporary file, sync, rename); `stamp` then records it.
void write_file(const std::string& path, std::string_view data, FileStamp* stamp = nullptr);
bool path_exists(const std::string& path);

// Parse a store file's bytes.  Bytes that are not UTF-8 raise the host's
// UnicodeDecodeError.  Text that is not JSON raises json.JSONDecodeError, or,
// with `tolerant`, gives an empty handle.
nb::object parse_json_bytes(std::string_view bytes, bool tolerant);
// True when the bytes would not load (not UTF-8, or not JSON).
bool json_damaged(std::string_view bytes);
// Before a file is overwritten without being read: when it is not the file
// `stamp` knows, read it and move it aside if it is damaged.
void guard_overwrite(nb::handle module, const std::string& path, const FileStamp& stamp);

// Move a damaged file aside (NAME.corrupt-TIMESTAMP) and log it.
// The warning goes to the logger named after `module` (its __name__).
void move_aside(nb::handle module, const std::string& path, const char* why);

// JSON as the store writes it: ASCII, two-space indent; `default_str` writes
// values JSON has no form for as their str().
std::string dump_indented(nb::handle v, bool default_str);
// Re-indent text dumped at level 0 for a place one level deeper.  Structural
// line breaks are the only line breaks in JSON output, so this is exact.
std::string nest(std::string_view s);
// nest(dump_indented(item, default_str)) of every item of the list `list`
// (as its items are at the call): plain items (bridge::json_dumps_plain) are written on the pool's
// workers while this thread holds the GIL and waits, the others here.
std::vector<std::string> nested_items(nb::handle list, bool default_str);
// json.dumps(list, indent=2) from members already nested one level.
std::string join_list(const std::vector<std::string>& items);
std::string join_object(const std::vector<std::string>& members);  // members: "key": value
// Durable rewrite of the file join_list(items) / join_object(members) would
// make, written from the members themselves (no joined copy); `stamp` then
// records it.
void write_list(const std::string& path, const std::vector<std::string>& items, FileStamp* stamp = nullptr);
// True when `text` is exactly what write_list writes for `items`.
bool is_list_text(std::string_view text, const std::vector<std::string>& items);
void write_object(const std::string& path, const std::vector<std::string>& members, FileStamp* stamp = nullptr);
// Durable rewrite of the file json.dumps(map) (one line) makes, written with
// writev from its pieces: `parts` holds, for each member, its key's JSON text
// and its value's JSON text.  No joined copy is made.  Call with the GIL held.
// With `same`: the file now at `path`, when it is still the file `same->stamp`
// recorded, begins with exactly the text of the first `same->first` members
// as written here ("{" and the members with their separators) and ends with
// exactly the text of the last `same->last` ones (the members with their
// separators and "}"); those are copied from it inside the system rather than
// written from memory (its pages are in the system's cache; memory the caller
// has not touched for a while may cost far more to read).
struct SameMembers {
    const FileStamp* stamp = nullptr;
    size_t first = 0, last = 0;
};
void write_compact_object(const std::string& path, const std::vector<std::string_view>& parts,
                          FileStamp* stamp = nullptr, const SameMembers* same = nullptr);

// json.dumps of a list of floats as the host writes it ("[0.5, NaN, 1e-05]");
// float32 numbers are widened first.  Needs no GIL.
std::string json_float_list(const double* p, size_t n);
std::string json_float_list(const float* p, size_t n);
// True when `text` is exactly json_float_list of the values of the n exact
// float objects at `items`: each number is compared in place with the host's
// text of it, and nothing is made.  Reads the objects only, so it may run on
// any thread while the GIL holder keeps them alive.
bool is_json_float_list(std::string_view text, PyObject* const* items, size_t n);
// The same for the n numbers at `p`.  Needs no GIL.
bool is_json_float_list(std::string_view text, const double* p, size_t n);
// How an open file's bytes differ from a text kept as pieces (in order):
// the length of the prefix they share and of the suffix they share (the two
// never overlap in either text).  Equal when both lengths cover the whole
// of both.
struct FileDiff {
    size_t size = 0, kept = 0;  // the file's size, the kept text's
    size_t head = 0, tail = 0;
    bool same() const { return size == kept && head == size; }
};
// Compares the `size` bytes of the open file `fd` with the concatenation of
// `pieces`, reading it in stretches of its own on several threads into small
// buffers (nothing of it is kept, no page of a block of its size touched).
// Needs no GIL.  Read errors throw OsError naming `path`.
FileDiff diff_file_nogil(int fd, const std::string& path, size_t size, const std::vector<std::string_view>& pieces);
// The bytes [from, to) of the open file `fd` (to past its end: up to it).
std::string read_range_nogil(int fd, const std::string& path, size_t from, size_t to);

// A JSON object or list file kept as its serialised members.
struct MemberCache {
    FileStamp stamp;
    bool loaded = false;
    std::vector<std::string> items;     // each nested one level deep
    // Objects: encoded key -> position.  Lists of records: unused.
    std::unordered_map<std::string, size_t> pos;
    // Lists of records: the normalised "file_path" of each record, or nullopt
    // when only the host can tell (not a map, or a path that is not text).
    std::vector<std::optional<std::string>> keys;
    // Objects: where the value starts inside each item.
    std::vector<size_t> value_at;

    void clear() {
        stamp.reset();
        loaded = false;
        items.clear();
        pos.clear();
        keys.clear();
        value_at.clear();
    }
};

}  // namespace brivane::shared
