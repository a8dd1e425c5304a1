#include "bridge/lock.h"

#include "bridge/py.h"
#include "core/fileio.h"

namespace brivane::bridge {

namespace nb = nanobind;

// Lock order: the thread lock `mu_` first, then the file lock.  Neither is
// ever waited for with the GIL held.

StoreLock::StoreLock(std::string lock_path) : path_(std::move(lock_path)) {}

StoreLock::~StoreLock() {
    if (fd_ >= 0) core::release_lock_file(fd_);
}

void StoreLock::set_path(std::string lock_path) {
    lock_releasing_gil(mu_);
    path_ = std::move(lock_path);  // used from the next outermost acquisition
    mu_.unlock();
}

void StoreLock::acquire() {
    lock_releasing_gil(mu_);
    if (depth_ == 0 && !path_.empty()) {
        try {
            int fd = -1;
            without_gil_if_held([&] { fd = core::acquire_lock_file(path_); });
            fd_ = fd;
        } catch (...) {
            mu_.unlock();
            throw;
        }
    }
    ++depth_;
}

void StoreLock::release() {
    if (--depth_ == 0 && fd_ >= 0) {
        core::release_lock_file(fd_);
        fd_ = -1;
    }
    mu_.unlock();
}

}  // namespace brivane::bridge
