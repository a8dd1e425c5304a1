#include <functional>
#include <stdexcept>
#include "core/fileio.h"

#include "core/sha256.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace brivane::core {

OsError::OsError(int e, std::string p, const std::string& what)
    : std::runtime_error(what), err(e), path(std::move(p)) {}

namespace {

[[noreturn]] void fail(int e, const std::string& path, const char* op) {
    std::string what = std::string(op) + ": " + std::strerror(e) + ": '" + path + "'";
    throw OsError(e, path, what);
}

// A path holding NUL would be cut short by the system calls and name another
// file: refuse it like the host does ("embedded null byte", ValueError).
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);  // a close failure after fsync loses nothing
}

// Full write loop: partial writes and EINTR continue.
bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

int fsync_retry(int fd) {
    int r;
    do r = ::fsync(fd); while (r != 0 && errno == EINTR);
    return r;
}

std::string unique_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%d.%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return buf;
}

void sync_dir(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        // A folder we may write but not read: the rename is done and cannot
        // be synced; reporting a failure now would hide that it took place.
        if (errno == EACCES || errno == EPERM) return;
        fail(errno, dir, "open");
    }
    if (fsync_retry(dfd) != 0 && errno != EINVAL && errno != EROFS) {
        int e = errno;
        close_quietly(dfd);
        fail(e, dir, "fsync");
    }
    close_quietly(dfd);
}

}  // namespace

void write_file_durable(const std::string& path, std::string_view data) {
    check_path(path);
    const std::string dir = parent_of(path);
    // A rewrite keeps the permissions of the file it replaces, as an in-place
    // overwrite would; a new file gets 0644 less the umask.
    mode_t mode = 0644;
    struct stat st;
    bool keep_mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (keep_mode) mode = st.st_mode & 0777;  // permission bits only, never set-id

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "/." + base_of(path).substr(0, 200) + ".tmp-" + unique_suffix();  // within NAME_MAX
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) fail(errno, path, "open");
    }
    if (fd < 0) fail(EEXIST, tmp, "open");

    auto abort_with = [&](int e, const std::string& p, const char* op) {
        close_quietly(fd);
        ::unlink(tmp.c_str());
        fail(e, p, op);
    };
    if (keep_mode && ::fchmod(fd, mode) != 0) abort_with(errno, tmp, "chmod");
    if (!write_all(fd, data)) abort_with(errno, path, "write");
    if (fsync_retry(fd) != 0) abort_with(errno, path, "fsync");
    if (::close(fd) != 0) {
        int e = errno;
        fd = -1;
        if (e != EINTR) abort_with(e, path, "close");
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) abort_with(errno, path, "rename");
    sync_dir(dir);
}

namespace {

// Full writev loop over `parts`, at most IOV_MAX vectors a call: partial
// writes and EINTR continue.
bool write_all_parts(int fd, std::span<const std::string_view> parts) {
    constexpr size_t kBatch = IOV_MAX < 1024 ? IOV_MAX : 1024;
    struct iovec iov[kBatch];
    size_t next = 0;
    while (next < parts.size()) {
        size_t n = 0;
        for (; next < parts.size() && n < kBatch; ++next) {
            if (parts[next].empty()) continue;
            iov[n].iov_base = const_cast<char*>(parts[next].data());
            iov[n].iov_len = parts[next].size();
            ++n;
        }
        struct iovec* v = iov;
        while (n > 0) {
            ssize_t w = ::writev(fd, v, static_cast<int>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            size_t done = static_cast<size_t>(w);
            while (n > 0 && done >= v->iov_len) {
                done -= v->iov_len;
                ++v;
                --n;
            }
            if (n > 0) {
                v->iov_base = static_cast<char*>(v->iov_base) + done;
                v->iov_len -= done;
            }
        }
    }
    return true;
}

}  // namespace

void write_file_durable_parts(const std::string& path, std::span<const std::string_view> parts) {
    check_path(path);
    const std::string dir = parent_of(path);
    // As write_file_durable: the permissions of the file replaced are kept.
    mode_t mode = 0644;
    struct stat st;
    bool keep_mode = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (keep_mode) mode = st.st_mode & 0777;

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = dir + "/." + base_of(path).substr(0, 200) + ".tmp-" + unique_suffix();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) fail(errno, path, "open");
    }
    if (fd < 0) fail(EEXIST, tmp, "open");

    auto abort_with = [&](int e, const std::string& p, const char* op) {
        close_quietly(fd);
        ::unlink(tmp.c_str());
        fail(e, p, op);
    };
    if (keep_mode && ::fchmod(fd, mode) != 0) abort_with(errno, tmp, "chmod");
    if (!write_all_parts(fd, parts)) abort_with(errno, path, "write");
    if (fsync_retry(fd) != 0) abort_with(errno, path, "fsync");
    if (::close(fd) != 0) {
        int e = errno;
        fd = -1;
        if (e != EINTR) abort_with(e, path, "close");
    }
    fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) abort_with(errno, path, "rename");
    sync_dir(dir);
}

std::optional<std::string> read_file(const std::string& path) {
    check_path(path);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, path, "open");
    }
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close_quietly(fd);
            fail(e, path, "read");
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    close_quietly(fd);
    return out;
}

void make_dirs(const std::string& path) {
    check_path(path);
    if (path.empty()) return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        fail(EEXIST, path, "mkdir");
    }
    // Create each missing component from the top down.
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty() || part == "/") continue;
        if (::mkdir(part.c_str(), 0777) != 0) {
            int e = errno;
            // Something other than a folder in the middle: the next mkdir reports ENOTDIR.
            if (e == EEXIST && (pos != std::string::npos || (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))))
                continue;
            fail(e, part, "mkdir");
        }
        // Sync the new folder's entry into its parent: a folder whose entry is
        // not on disk could vanish on power loss with every synced file inside.
        size_t slash = part.rfind('/');
        std::string parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : part.substr(0, slash);
        int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) {
            if (errno == EACCES || errno == EPERM) continue;  // a parent we may write but not read
            fail(errno, parent, "open");
        }
        int r = fsync_retry(dfd);
        int e = errno;
        close_quietly(dfd);
        if (r != 0 && e != EINVAL && e != EROFS) fail(e, parent, "fsync");
    }
}

std::string move_aside_corrupt(const std::string& path) {
    check_path(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "";
        fail(errno, path, "stat");
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
    const std::string base = path + ".corrupt-" + stamp;
    for (int n = 0; n < 100000; ++n) {
        std::string target = n == 0 ? base : base + "-" + std::to_string(n);
        // Never replace an earlier copy: rename only onto a free name.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        int e = errno;
        if (e == EEXIST) continue;
        if (e == ENOENT) return "";  // moved by someone else meanwhile
        if (e == EINVAL || e == ENOSYS) {
            // File system without RENAME_NOREPLACE: check, then rename.
            if (::lstat(target.c_str(), &st) == 0) continue;
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
            e = errno;
        }
        fail(e, path, "rename");
    }
    fail(EEXIST, base, "rename");
}

void read_regular_file(const std::string& path, const std::function<void(std::string_view)>& sink) {
    check_path(path);
    // O_NONBLOCK keeps the open of a FIFO from hanging; it is refused below anyway.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(errno, path, "open");
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        close_quietly(fd);
        fail(e, path, "stat");
    }
    if (!S_ISREG(st.st_mode)) {
        close_quietly(fd);
        fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path, "not a regular file");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    static constexpr size_t kBlock = 1 << 16;
    std::string buf(kBlock, '\0');
    for (;;) {
        ssize_t r = ::read(fd, buf.data(), kBlock);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close_quietly(fd);
            fail(e, path, "read");
        }
        if (r == 0) break;
        try {
            sink(std::string_view(buf.data(), static_cast<size_t>(r)));
        } catch (...) {
            close_quietly(fd);
            throw;
        }
    }
    close_quietly(fd);
}

std::string sha256_file_hex(const std::string& path) {
    Sha256 h;
    read_regular_file(path, [&](std::string_view block) { h.update(block); });
    return h.hex();
}

int open_lock_file(const std::string& path) {
    check_path(path);
    std::string dir = parent_of(path);
    if (dir != "." && dir != "/") make_dirs(dir);
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644); while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(errno, path, "open");
    return fd;
}

void lock_fd_exclusive(int fd, const std::string& path) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        fail(errno, path, "flock");
    }
}

bool lock_file_current(int fd, const std::string& path) {
    struct stat a, b;
    if (::fstat(fd, &a) != 0) return false;
    if (::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int acquire_lock_file(const std::string& path) {
    // A lock file removed (and maybe recreated) while we waited is no longer the
    // one other processes lock: retry on the file now at `path`.
    for (;;) {
        int fd = open_lock_file(path);
        try {
            lock_fd_exclusive(fd, path);
        } catch (...) {
            close_quietly(fd);
            throw;
        }
        if (lock_file_current(fd, path)) return fd;
        close_quietly(fd);
    }
}

void release_lock_file(int fd) {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    close_quietly(fd);
}

FileLock::FileLock(const std::string& path) : fd_(acquire_lock_file(path)) {}

FileLock::~FileLock() { release_lock_file(fd_); }

}  // namespace brivane::core
