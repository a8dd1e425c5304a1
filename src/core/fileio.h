// Files: durable writes, whole-file reads, advisory locks, hashing of regular files.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace brivane::core {

// An OS error with its errno, mapped to the host's OSError subclasses by the bridge.
struct OsError : std::runtime_error {
    int err;
    std::string path;
    std::string reason;  // shown in place of strerror(err) when not empty
    OsError(int e, std::string p, const std::string& what);
    OsError(int e, std::string p, const std::string& what, std::string why);
};

// Write `data` to `path` durably: a temporary file in the same folder, written
// and fsync'ed, renamed over `path`, then the folder fsync'ed.  The old file
// or the new one survives a crash at any step, never a torn one.
void write_file_durable(const std::string& path, std::string_view data);
// The same durable write of the concatenation of `parts`, written with
// writev straight from the parts (no joined copy).
void write_file_durable_parts(const std::string& path, std::span<const std::string_view> parts);
// The same, where the first `head` bytes of the parts are also the first
// bytes of the open file `source` (the file being replaced, as the caller
// knows it) and their last `tail` bytes are also its bytes from `tail_at` on:
// those are copied from it inside the system (copy_file_range: its cached
// pages, not the caller's memory) and the rest is written from the parts.
// `still_same` is asked once they are copied; when it says false (or the
// system cannot copy), the whole file is written from the parts.
struct SameEnds {
    size_t head = 0, tail = 0;
    off_t tail_at = 0;
};
void write_file_durable_copying(const std::string& path, std::span<const std::string_view> parts, int source,
                                const SameEnds& same, const std::function<bool()>& still_same);
// Closes `fd`.  Closing the last descriptor of a file that was replaced or
// removed frees its cached pages then and there (a few milliseconds for each
// ten megabytes): a file of `size` bytes from 1 MiB on is closed on a
// short-lived thread of its own instead, so the caller does not wait for it.
// A durable write does this with the large file it replaces.
void close_in_background(int fd, off_t size);
// Returns once every close started by close_in_background has finished (for
// a count of open descriptors that must not see one still being closed).
void wait_background_closes();
// Whole file as bytes; nullopt when it does not exist.  Throws OsError otherwise.
// Only a regular file is read (a link to one is followed): anything else
// fails like an unreadable file (EISDIR for a folder, EINVAL for a FIFO,
// device or socket) without blocking.
std::optional<std::string> read_file(const std::string& path);

// Opens `path` for reading without blocking on a FIFO or device and keeps it
// only when it is a regular file; `st` receives its status and the returned
// descriptor reads in blocking mode.  -1 when the path names nothing
// (ENOENT); other failures, and a file that is not regular, throw OsError as
// read_file does.  A path holding NUL fails with std::invalid_argument.
int open_regular(const std::string& path, struct stat& st);
// Asks the system to back the whole 2 MiB stretches of [p, p + n) with large
// pages where it can (a large block filled once costs a few hundred page
// faults instead of one per 4 KiB).  A hint only: its failure changes nothing.
void advise_large_pages(void* p, size_t n);
// The rest of an open file, read to its end (EINTR retried).
std::string read_to_end(int fd, const std::string& path, size_t size_hint = 0);

// Temporary files of durable writes are named ".NAME.tmp-PID.HEX16": the pid
// of the writer that made `name`, or -1 for any other name.
long temp_file_owner(std::string_view name);
// Removes, in `dir` and in its sub-folders down to `levels` below it (links
// are not followed), the temporary files of durable writes whose writer
// process no longer exists.  A file whose writer is alive (this process
// included) is kept.  Errors are ignored: a folder that cannot be read is
// left as it is.  With `targets`, only temporary files of those file names
// are removed (for a folder the store shares with other files).  Returns how
// many files were removed.
size_t remove_stale_temp_files(const std::string& dir, int levels = 0,
                               const std::vector<std::string_view>& targets = {});
// mkdir -p; the entry of every folder made is synced into its parent.
void make_dirs(const std::string& path);
// Move a damaged file aside as PATH.corrupt-TIMESTAMP; returns the new name ("" if nothing moved).
// Only a regular file (or a link to one) is moved: a FIFO, device, folder or
// dangling link holds no content worth keeping and stays where it is.
std::string move_aside_corrupt(const std::string& path);

// Feed a regular file to `sink` in 64 KiB blocks.  Anything that is not a
// regular file (folder, FIFO, device) fails with OsError (EISDIR / EINVAL)
// without blocking; a path holding NUL fails with std::invalid_argument.
void read_regular_file(const std::string& path, const std::function<void(std::string_view)>& sink);
// SHA-256 hex of a regular file, read in fixed-size blocks.  Devices, pipes,
// sockets and folders are refused with OsError (EINVAL, or EISDIR for a folder).
std::string sha256_file_hex(const std::string& path);

// Lock-file primitives (for callers that must wait without blocking others,
// e.g. with the interpreter lock released).  acquire_lock_file creates the
// file and its folder on demand, blocks for an exclusive flock and returns the
// descriptor; release_lock_file unlocks and closes it.  The lock file itself
// is never reached through a symbolic link (a dangling one would create a
// file elsewhere): a lock path that is a link, folder, FIFO or device fails
// with OsError saying so.  A thread that already holds the lock file (by its
// identity, through any path or descriptor) re-enters it: the same descriptor
// is returned and the flock is given up at its last release.
int acquire_lock_file(const std::string& path);
void release_lock_file(int fd);

// Advisory exclusive lock on a lock file (flock); blocks.  RAII.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
private:
    int fd_ = -1;
};

}  // namespace brivane::core
