#include <algorithm>
#include <functional>
#include <stdexcept>
#include "core/fileio.h"

#include "core/sha256.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <dirent.h>
#include <random>
#include <signal.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace brivane::core {

OsError::OsError(int e, std::string p, const std::string& what)
    : std::runtime_error(what), err(e), path(std::move(p)) {}

OsError::OsError(int e, std::string p, const std::string& what, std::string why)
    : std::runtime_error(what), err(e), path(std::move(p)), reason(std::move(why)) {}

namespace {

// Files from this size on are closed by close_in_background on a thread of their own.
constexpr off_t kLargeReplaced = off_t{1} << 20;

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

namespace {

// Full writev loop over `parts`, at most IOV_MAX vectors a call: partial
// writes and EINTR continue.  Runs of small parts (keys, separators, short
// members) are copied into a staging block and written as one piece: the
// kernel's cost per piece is far above its cost per byte for pieces of a few
// dozen bytes (a file of 80-byte members wrote in half the time).
bool write_all_parts(int fd, std::span<const std::string_view> parts) {
    constexpr size_t kBatch = IOV_MAX < 1024 ? IOV_MAX : 1024;
    constexpr size_t kSmall = 512, kStage = size_t{256} << 10;
    struct iovec iov[kBatch];
    std::unique_ptr<char[]> stage;
    size_t next = 0;
    while (next < parts.size()) {
        size_t n = 0, used = 0;
        bool staged = false;  // iov[n - 1] is the staging block's current run
        for (; next < parts.size() && n < kBatch; ++next) {
            const std::string_view p = parts[next];
            if (p.empty()) continue;
            if (p.size() <= kSmall) {
                if (used + p.size() > kStage) break;  // written first; the block is free again after
                if (!stage) stage.reset(new char[kStage]);
                std::memcpy(stage.get() + used, p.data(), p.size());
                if (staged) {
                    iov[n - 1].iov_len += p.size();
                } else {
                    iov[n].iov_base = stage.get() + used;
                    iov[n].iov_len = p.size();
                    ++n;
                    staged = true;
                }
                used += p.size();
                continue;
            }
            iov[n].iov_base = const_cast<char*>(p.data());
            iov[n].iov_len = p.size();
            ++n;
            staged = false;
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

// The `n` bytes of the parts from their byte `skip` on.
std::vector<std::string_view> parts_between(std::span<const std::string_view> parts, size_t skip, size_t n) {
    std::vector<std::string_view> rest;
    rest.reserve(parts.size());
    for (std::string_view p : parts) {
        if (n == 0) break;
        if (skip >= p.size()) {
            skip -= p.size();
            continue;
        }
        p = p.substr(skip, n);
        rest.push_back(p);
        n -= p.size();
        skip = 0;
    }
    return rest;
}

// Copies `n` bytes of `source` from its byte `from` on to `fd` (at its
// offset, which moves past them) inside the system; false when it cannot
// (nothing is assumed written then).
bool copy_range(int source, off_t from, int fd, size_t n) {
    loff_t in = from;
    const loff_t end = from + loff_t(n);
    while (in < end) {
        ssize_t c = ::copy_file_range(source, &in, fd, nullptr, size_t(end - in), 0);
        if (c < 0 && errno == EINTR) continue;
        if (c <= 0) return false;
    }
    return true;
}

// The file a rewrite is about to replace, held open across the rename when
// it is large, so that its pages are freed by close_in_background when this
// goes out of scope (after the folder's sync, which freeing them would slow
// down) and not inside the rename, which drops the old file's last name.
// Only a regular file is opened.
class HeldReplaced {
public:
    explicit HeldReplaced(const std::string& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kLargeReplaced) return;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        size_ = st.st_size;
    }
    ~HeldReplaced() { close_in_background(fd_, size_); }
    HeldReplaced(const HeldReplaced&) = delete;
    HeldReplaced& operator=(const HeldReplaced&) = delete;

private:
    int fd_ = -1;
    off_t size_ = 0;
};

}  // namespace

namespace {

// How many background closes have not finished yet.  Never destroyed: a
// detached closing thread may still finish while the process exits.
struct PendingCloses {
    std::mutex mutex;
    std::condition_variable done;
    size_t count = 0;
};

PendingCloses& pending_closes() {
    static PendingCloses* pending = new PendingCloses;
    return *pending;
}

}  // namespace

void close_in_background(int fd, off_t size) {
    if (fd < 0) return;
    if (size >= kLargeReplaced) {
        PendingCloses& pending = pending_closes();
        {
            std::lock_guard<std::mutex> hold(pending.mutex);
            ++pending.count;
        }
        try {
            std::thread([fd, &pending] {
                ::close(fd);
                std::lock_guard<std::mutex> hold(pending.mutex);
                if (--pending.count == 0) pending.done.notify_all();
            }).detach();
            return;
        } catch (const std::system_error&) {
            // no thread to spare: closed here
            std::lock_guard<std::mutex> hold(pending.mutex);
            if (--pending.count == 0) pending.done.notify_all();
        }
    }
    ::close(fd);
}

void advise_large_pages(void* p, size_t n) {
    constexpr uintptr_t large = uintptr_t{2} << 20;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + large - 1) & ~(large - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(large - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void wait_background_closes() {
    PendingCloses& pending = pending_closes();
    std::unique_lock<std::mutex> hold(pending.mutex);
    pending.done.wait(hold, [&] { return pending.count == 0; });
}

void write_file_durable_parts(const std::string& path, std::span<const std::string_view> parts) {
    write_file_durable_copying(path, parts, -1, {}, nullptr);
}

void write_file_durable_copying(const std::string& path, std::span<const std::string_view> parts, int source,
                                const SameEnds& same, const std::function<bool()>& still_same) {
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
    bool written = false;
    if (source >= 0 && (same.head > 0 || same.tail > 0)) {
        // The start and the end copied from the file it replaces, the
        // middle written from the parts; anything amiss (a system that
        // cannot copy, a file changed meanwhile) writes it all from the
        // parts instead.
        size_t total = 0;
        for (std::string_view p : parts) total += p.size();
        if (same.head + same.tail <= total && copy_range(source, 0, fd, same.head)) {
            const std::vector<std::string_view> middle = parts_between(parts, same.head, total - same.head - same.tail);
            if (!write_all_parts(fd, middle)) abort_with(errno, path, "write");
            written = copy_range(source, same.tail_at, fd, same.tail) && still_same && still_same();
        }
        if (!written && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) abort_with(errno, path, "write");
    }
    if (!written && !write_all_parts(fd, parts)) abort_with(errno, path, "write");
    if (fsync_retry(fd) != 0) abort_with(errno, path, "fsync");
    if (::close(fd) != 0) {
        int e = errno;
        fd = -1;
        if (e != EINTR) abort_with(e, path, "close");
    }
    fd = -1;
    const HeldReplaced replaced(path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) abort_with(errno, path, "rename");
    sync_dir(dir);
}

void write_file_durable(const std::string& path, std::string_view data) {
    write_file_durable_parts(path, std::span<const std::string_view>(&data, 1));
}

int open_regular(const std::string& path, struct stat& st) {
    check_path(path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer.  It is refused below anyway.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        fail(errno, path, "open");
    }
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        close_quietly(fd);
        fail(e, path, "stat");
    }
    if (!S_ISREG(st.st_mode)) {
        // A FIFO would block or never end, a device (a link to /dev/zero) read
        // without end: such a file is as unreadable as one without permission.
        close_quietly(fd);
        fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path, "open");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string read_to_end(int fd, const std::string& path, size_t size_hint) {
    std::string out;
    if (size_hint > 0) out.reserve(size_hint);
    char buf[1 << 16];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(errno, path, "read");
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::optional<std::string> read_file(const std::string& path) {
    struct stat st;
    int fd = open_regular(path, st);
    if (fd < 0) return std::nullopt;
    try {
        std::string out = read_to_end(fd, path, st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
        close_quietly(fd);
        return out;
    } catch (...) {
        close_quietly(fd);
        throw;
    }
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
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "";  // absent, or a dangling link
        fail(errno, path, "stat");
    }
    if (!S_ISREG(st.st_mode)) return "";
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::time_t now = ts.tv_sec;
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
    struct stat st;
    int fd = open_regular(path, st);
    if (fd < 0) fail(ENOENT, path, "open");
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

[[noreturn]] static void fail_lock_path(int e, const std::string& path, const char* what) {
    throw OsError(e, path, std::string("lock file ") + what + ": '" + path + "'",
                  std::string("Lock file ") + what);
}

int open_lock_file(const std::string& path) {
    check_path(path);
    std::string dir = parent_of(path);
    if (dir != "." && dir != "/") make_dirs(dir);
    // O_NOFOLLOW: a link (dangling or not) must not make or lock a file
    // outside the store.  O_NONBLOCK: a FIFO put there must not hang the open.
    int fd;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) fail_lock_path(ELOOP, path, "is a symbolic link, not a regular file");
            if (S_ISDIR(st.st_mode)) fail_lock_path(EISDIR, path, "is a folder, not a regular file");
        }
        fail(e, path, "open");
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        close_quietly(fd);
        fail(e, path, "stat");
    }
    if (!S_ISREG(st.st_mode)) {
        close_quietly(fd);
        fail_lock_path(EINVAL, path, "is not a regular file");
    }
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
    if (::lstat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// The lock files this process holds, by the file's identity: a thread that
// holds one and asks for it again (through another store instance on the same
// folder, say) re-enters it rather than waiting on its own flock, which would
// never be granted (flocks through two descriptors conflict even within one
// process).  Other threads still wait on the flock.  An entry is made once the
// flock is granted and removed before it is given up, so the table never
// names a lock this process does not hold.
struct HeldLock {
    std::thread::id owner;
    int fd;
    int depth;
};

struct HeldLocks {
    std::mutex mu;
    std::vector<std::pair<std::pair<dev_t, ino_t>, HeldLock>> held;  // a thread holds few at once
};

HeldLocks& held_locks() {
    static HeldLocks* t = new HeldLocks;  // never destroyed: released from destructors at exit
    return *t;
}

}  // namespace

int acquire_lock_file(const std::string& path) {
    HeldLocks& t = held_locks();
    auto me = std::this_thread::get_id();
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0) {
        std::lock_guard<std::mutex> g(t.mu);
        for (auto& [key, h] : t.held)
            if (key.first == now.st_dev && key.second == now.st_ino && h.owner == me) {
                ++h.depth;
                return h.fd;
            }
    }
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
        if (lock_file_current(fd, path)) {
            struct stat st;
            if (::fstat(fd, &st) == 0) {
                try {
                    std::lock_guard<std::mutex> g(t.mu);
                    t.held.push_back({{st.st_dev, st.st_ino}, {me, fd, 1}});
                } catch (...) {
                    release_lock_file(fd);
                    throw;
                }
            }
            return fd;
        }
        close_quietly(fd);
    }
}

long temp_file_owner(std::string_view n) {
    if (n.size() < 2 || n[0] != '.') return -1;
    size_t t = n.rfind(".tmp-");
    if (t == std::string_view::npos || t == 0) return -1;
    std::string_view rest = n.substr(t + 5);
    size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 10) return -1;
    long pid = 0;
    for (char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9') return -1;
        pid = pid * 10 + (c - '0');
    }
    std::string_view hex = rest.substr(dot + 1);
    if (hex.size() != 16) return -1;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return -1;
    return pid > 0 && pid <= 0x7fffffffL ? pid : -1;
}

namespace {

// Whether a process with this id exists (one we may not signal exists too).
bool process_alive(long pid) {
    if (pid == static_cast<long>(::getpid())) return true;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;
}

}  // namespace

size_t remove_stale_temp_files(const std::string& top, int levels, const std::vector<std::string_view>& targets) {
    if (top.find('\0') != std::string::npos) return 0;
    size_t removed = 0;
    // An explicit stack of (folder, levels left): no recursion on the tree's depth.
    std::vector<std::pair<std::string, int>> todo{{top, levels}};
    while (!todo.empty()) {
        auto [dir, left] = std::move(todo.back());
        todo.pop_back();
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (dfd < 0) continue;
        DIR* d = ::fdopendir(dfd);
        if (!d) {
            close_quietly(dfd);
            continue;
        }
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            long pid = temp_file_owner(n);
            if (pid >= 0 && !targets.empty()) {
                std::string_view target = n.substr(1, n.rfind(".tmp-") - 1);
                if (std::find(targets.begin(), targets.end(), target) == targets.end()) pid = -1;
            }
            if (pid < 0 && left <= 0) continue;
            struct stat st;
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (pid >= 0) {
                if (S_ISREG(st.st_mode) && !process_alive(pid) && ::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
            } else if (S_ISDIR(st.st_mode)) {
                todo.emplace_back(dir + "/" + std::string(n), left - 1);
            }
        }
        ::closedir(d);
    }
    return removed;
}

void release_lock_file(int fd) {
    if (fd < 0) return;
    {
        HeldLocks& t = held_locks();
        std::lock_guard<std::mutex> g(t.mu);
        for (auto it = t.held.begin(); it != t.held.end(); ++it)
            if (it->second.fd == fd) {
                if (--it->second.depth > 0) return;
                t.held.erase(it);
                break;
            }
    }
    ::flock(fd, LOCK_UN);
    close_quietly(fd);
}

FileLock::FileLock(const std::string& path) : fd_(acquire_lock_file(path)) {}

FileLock::~FileLock() { release_lock_file(fd_); }

}  // namespace brivane::core
