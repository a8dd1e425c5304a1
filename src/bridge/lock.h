// A store lock: a recursive thread lock and an advisory file lock held together.
//
// Waiting releases the GIL first (never wait on a C++ lock holding the GIL).
// The file lock (flock on a lock file) is taken on the outermost acquisition
// of a thread and released when that thread's last guard ends, so a
// read-modify-write spans both threads and processes.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>
#include <string>

namespace brivane::bridge {

class StoreLock {
public:
    // `lock_path`: the file used for the advisory lock (created on demand, with its folder).
    explicit StoreLock(std::string lock_path = {});
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void set_path(std::string lock_path);
    const std::string& path() const { return path_; }

    // Call with the GIL held; it is released while waiting.
    void acquire();
    void release();

    class Guard {
    public:
        explicit Guard(StoreLock& l) : l_(l) { l_.acquire(); }
        ~Guard() { l_.release(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
    private:
        StoreLock& l_;
    };

private:
    std::recursive_mutex mu_;
    std::string path_;
    int depth_ = 0;  // guarded by mu_
    int fd_ = -1;    // guarded by mu_
};

}  // namespace brivane::bridge
