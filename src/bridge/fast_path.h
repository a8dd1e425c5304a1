// The fast paths, and the one switch that turns them all off.
//
// Every mechanism that exists only for speed (the direct call of an own
// operation, kept data and kept texts, the read ahead, held items, the readers
// that run on the pool's workers without the GIL, native rows and scoring)
// has a plain path beside it that answers the same.  With the environment
// variable BRIVANE_PLAIN=1 (read once per process) every fast path declines
// and the system answers through the plain paths alone, so the test suite run
// under it checks the plain paths against the same expectations.
//
//   br::FastPath k_kept{"nimbrel.kept_text"};   // one static per fast path
//   if (k_kept.open() && ...) { ...the fast path... }
//
// open() is false under the switch; otherwise it counts the call (relaxed,
// so it may be asked on any thread) and is true.  Each module lists its
// counts in the interpreter's dict when it loads; the test-only module sums
// them by name (`fast_path_counts`), so a test can show that the switch
// reaches every fast path.  The own-operation rule (bridge/own.h) asks
// plain_only() itself: under the switch every operation counts as replaced.
#pragma once

#include <Python.h>

#include <atomic>

namespace brivane::bridge {

// Reads BRIVANE_PLAIN (fast_path.cpp).
bool read_plain_switch();

// True when BRIVANE_PLAIN=1: every fast path declines.  Read once.
inline bool plain_only() {
    static const bool on = read_plain_switch();
    return on;
}

class FastPath {
public:
    explicit FastPath(const char* name);
    FastPath(const FastPath&) = delete;
    FastPath& operator=(const FastPath&) = delete;

    bool open() {
        if (plain_only()) return false;
        count_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

private:
    friend void publish_fast_paths();
    const char* name_;
    FastPath* next_;
    std::atomic<unsigned long long> count_{0};
};

// Appends a capsule of `count` to the list under `key` in the registry dict
// `registry` of the interpreter's dict (made when missing), for the
// test-only module; failures are dropped.  GIL held.
void publish_count(const char* registry, PyObject* key, const char* capsule, void* count);

// Lists this module's fast-path counts in the interpreter's dict (once per
// shared object; BRIVANE_MODULE calls it).  GIL held.
void publish_fast_paths();

}  // namespace brivane::bridge
