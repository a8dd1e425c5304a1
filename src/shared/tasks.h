// Work spread over native threads: the one way every module starts them.
//
// run_tasks(n, helpers, task) calls task(i) for every i in [0, n) on the
// calling thread and on up to `helpers` worker threads of a pool kept by the
// module (workers are started when first needed and leave after a while
// without work).  A worker that cannot be started (the process or the system
// has no thread to spare) is simply not there: the calling thread and the
// workers that are take its share, so a call never fails for want of threads;
// with none at all, everything runs on the calling thread.  The first error
// a task throws stops the tasks not yet begun and is rethrown to the caller
// once every task under way has ended.
//
// Tasks must not touch Python objects unless they take the GIL themselves
// (the caller then releases it before the call).  A caller that holds the GIL
// on purpose keeps host threads from changing what the tasks read.
//
// Test hook: with BRIVANE_TEST_THREAD_FAIL_AT=N in the environment at the
// pool's first use, the Nth worker start of the module and every later one
// fail as they do when the system has no thread left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace brivane::shared {

// Most workers one module keeps.
inline constexpr size_t kMaxWorkers = 64;

void run_tasks(size_t n, size_t helpers, const std::function<void(size_t)>& task);

// task() on one of the pool's workers, while the caller goes on; false (and
// nothing run) when no worker can be had.  The task must catch its own errors.
bool run_detached(std::function<void()> task);

// Workers worth asking for work that scales with the cores: one fewer than
// the cores this process may run on (its affinity: taskset, a cpuset; the
// calling thread is one), at most seven.  Read once, at the first call.
size_t core_helpers();

// task(begin, end) for the blocks of `per` items that cover [0, n), in the
// order of their indices, as run_tasks runs its tasks (one task per block).
template <class Block>
void run_blocks(size_t n, size_t per, size_t helpers, Block&& task) {
    run_tasks((n + per - 1) / per, helpers, [&](size_t b) { task(b * per, std::min(n, (b + 1) * per)); });
}

// Many small items: work(i) for every i in [0, n) on the calling thread and
// one worker for each `per_helper` items, at most three.
inline void parallel_for(size_t n, const std::function<void(size_t)>& work, size_t per_helper = 256) {
    run_tasks(n, std::min<size_t>(3, n / std::max<size_t>(per_helper, 1)), work);
}

}  // namespace brivane::shared
