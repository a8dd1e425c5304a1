// Changes waiting for one rewrite of a file (group commit).
//
// Each caller puts its change in the file's queue before it waits for the
// file's lock; whoever gets the lock first writes every queued change in one
// rewrite and marks them done.  A change leaves the queue when a writer takes
// it or when its caller returns, whichever comes first, so a caller that
// fails before the lock never leaves a dangling entry.  The queue is guarded
// by the GIL, like the store state that holds it.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "bridge/errors.h"

namespace brivane::shared {

namespace nb = nanobind;

// What every queued change carries.
struct Pending {
    bool done = false;         // stored, or failed with `err`, by whichever caller had the lock
    std::exception_ptr err;    // its own failure, raised by its own caller
};

template <class Change>
class Queued {
public:
    Queued(std::vector<Change*>& queue, Change* change) : queue_(queue), change_(change) {
        queue_.push_back(change_);
    }
    ~Queued() {
        auto it = std::find(queue_.begin(), queue_.end(), change_);
        if (it != queue_.end()) queue_.erase(it);
    }
    Queued(const Queued&) = delete;
    Queued& operator=(const Queued&) = delete;

private:
    std::vector<Change*>& queue_;
    Change* change_;
};

// The lock holder's part, with the lock held and the GIL:
//   1. takes every queued change `select` accepts, in the order queued;
//   2. with more than one, `together(batch)` applies them all and writes once;
//      it returns true when that write holds every change it did not mark
//      done itself (a change that cannot be applied fails alone: it sets that
//      change's `err` and `done`);
//   3. when that write fails (false, or an ordinary error), or for a single
//      change, `alone(change)` stores each change not yet done on its own, in
//      order, so one change's failure is no other's: an ordinary error
//      becomes that change's `err`.
// Interruptions and exits (KeyboardInterrupt, SystemExit, ...) belong to the
// thread that runs this, whoever's change it was working on: they propagate
// at once, and every change not yet done goes back to the front of the queue
// for its own caller to store.  The caller then rethrows its own `err`
// (rethrow_own).
template <class P, class Select, class Together, class Alone>
void commit_queued(std::vector<P*>& queue, Select&& select, Together&& together, Alone&& alone) {
    std::vector<P*> batch;
    for (auto it = queue.begin(); it != queue.end();) {
        if (select(**it)) {
            batch.push_back(*it);
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    struct Requeue {
        std::vector<P*>& queue;
        std::vector<P*>& batch;
        ~Requeue() {
            std::vector<P*> undone;
            for (P* p : batch)
                if (!p->done) undone.push_back(p);
            queue.insert(queue.begin(), undone.begin(), undone.end());
        }
    } requeue{queue, batch};
    if (batch.size() > 1) {
        bool written = false;
        bridge::report_ordinary([&] { written = together(batch); }, [](nb::python_error&) {});
        if (written) {
            for (P* p : batch) p->done = true;
            return;
        }
    }
    for (P* p : batch) {
        if (p->done) continue;
        bridge::report_ordinary([&] { alone(*p); },
                                [&](nb::python_error& e) { p->err = std::make_exception_ptr(e); });
        p->done = true;
    }
}

// Raises the caller's own failure, if its change failed.
inline void rethrow_own(const Pending& mine) {
    if (mine.err) std::rethrow_exception(mine.err);
}

}  // namespace brivane::shared
