// Files: durable writes, whole-file reads, advisory locks, hashing of regular files.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brivane::core {

// An OS error with its errno, mapped to the host's OSError subclasses by the bridge.
struct OsError : std::runtime_error {
    int err;
    std::string path;
    OsError(int e, std::string p, const std::string& what);
};

// Write `data` to `path` durably: a temporary file in the same folder, written
// and fsync'ed, renamed over `path`, then the folder fsync'ed.  The old file
// or the new one survives a crash at any step, never a torn one.
void write_file_durable(const std::string& path, std::string_view data);
// The same durable write of the concatenation of `parts`, written with
// writev straight from the parts (no joined copy).
void write_file_durable_parts(const std::string& path, std::span<const std::string_view> parts);
// Whole file as bytes; nullopt when it does not exist.  Throws OsError otherwise.
std::optional<std::string> read_file(const std::string& path);
// mkdir -p; the entry of every folder made is synced into its parent.
void make_dirs(const std::string& path);
// Move a damaged file aside as PATH.corrupt-TIMESTAMP; returns the new name ("" if nothing moved).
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
// descriptor; release_lock_file unlocks and closes it.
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
