// Changes waiting for one rewrite of a file (group commit).
//
// Each caller puts its change in the file's queue before it waits for the
// file's lock; whoever gets the lock first writes every queued change in one
// rewrite and marks them done.  A change leaves the queue when a writer takes
// it or when its caller returns, whichever comes first, so a caller that
// fails before the lock never leaves a dangling entry.  The queue is guarded
// by the GIL, like the store state that holds it.
#pragma once

#include <algorithm>
#include <vector>

namespace brivane::shared {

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

}  // namespace brivane::shared
