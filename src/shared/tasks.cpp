// The module's pool of worker threads (see tasks.h).
//
// A call posts its job; idle workers are woken for it and, when too few are
// idle, new ones are started (up to kMaxWorkers).  Workers and the caller take
// task numbers from one counter, so whoever is there does the work.  The
// caller withdraws the job when it runs out of numbers and waits only for the
// workers that joined it, which are running tasks already taken.
//
// After a fork the child has none of the parent's workers: it starts on a new,
// empty pool (the old one is left as it was, its lock possibly held).
#include "shared/tasks.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace brivane::shared {

namespace {

// A worker with nothing to do for this long leaves.
constexpr auto kIdle = std::chrono::seconds(20);

struct Job {
    const std::function<void(size_t)>* task = nullptr;
    std::function<void(size_t)> own;  // a detached job's task (`task` points at it)
    bool detached = false;            // nobody waits: the worker that ran it frees it
    size_t n = 0;
    std::atomic<size_t> next{0};
    size_t wanted = 0;  // workers still to join (pool lock)
    size_t active = 0;  // workers inside (pool lock)
    std::mutex err_mu;
    std::exception_ptr err;

    void run() {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
            try {
                (*task)(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(err_mu);
                if (!err) err = std::current_exception();
                next.store(n);  // the tasks not yet begun are dropped
            }
        }
    }
};

struct Pool {
    std::mutex mu;
    std::condition_variable wake;   // workers: a job wants them
    std::condition_variable ended;  // callers: a worker left a job
    std::deque<Job*> jobs;          // jobs still wanting workers
    size_t workers = 0;             // started and not yet left (or being started)
    size_t idle = 0;
    size_t starts = 0;              // start attempts (for the test hook)
    size_t fail_at = 0;             // test hook: 0 when off
};

Pool* g_pool = nullptr;

void worker(Pool* p) {
    std::unique_lock<std::mutex> lk(p->mu);
    for (;;) {
        if (!p->jobs.empty()) {
            Job* j = p->jobs.front();
            if (--j->wanted == 0) p->jobs.pop_front();
            ++j->active;
            lk.unlock();
            j->run();
            lk.lock();
            if (j->detached) {
                --j->active;
                delete j;
                continue;
            }
            if (--j->active == 0) p->ended.notify_all();  // `j` may be gone from here on
            continue;
        }
        ++p->idle;
        bool got = p->wake.wait_for(lk, kIdle, [&] { return !p->jobs.empty(); });
        --p->idle;
        if (!got) {
            --p->workers;
            return;
        }
    }
}

Pool& pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pool = new Pool();
        if (const char* v = std::getenv("BRIVANE_TEST_THREAD_FAIL_AT")) g_pool->fail_at = std::strtoul(v, nullptr, 10);
        pthread_atfork(nullptr, nullptr, [] {
            Pool* fresh = new Pool();
            fresh->fail_at = g_pool->fail_at;
            fresh->starts = g_pool->starts;
            g_pool = fresh;
        });
    });
    return *g_pool;
}

// Start one worker; false when no thread can be had.  Its place in
// `workers` is counted by the caller beforehand.
bool start_worker(Pool& p) {
    {
        std::lock_guard<std::mutex> g(p.mu);
        if (p.fail_at && ++p.starts >= p.fail_at) return false;
    }
    // Workers take no signals: the process's signals stay with its own threads.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        std::thread(worker, &p).detach();
    } catch (...) {
        started = false;  // no thread to spare
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

}  // namespace

bool run_detached(std::function<void()> task) {
    Pool& p = pool();
    auto* j = new Job;
    j->own = [t = std::move(task)](size_t) { t(); };
    j->task = &j->own;
    j->n = 1;
    j->wanted = 1;
    j->detached = true;
    bool start = false;
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.jobs.push_back(j);
        if (p.idle) {
            p.wake.notify_one();
        } else if (p.workers < kMaxWorkers) {
            ++p.workers;
            start = true;
        } else {
            p.jobs.pop_back();
            delete j;
            return false;
        }
    }
    if (!start || start_worker(p)) return true;
    std::lock_guard<std::mutex> g(p.mu);
    --p.workers;  // never started
    auto it = std::find(p.jobs.begin(), p.jobs.end(), j);
    if (it == p.jobs.end()) return true;  // another worker took it meanwhile
    p.jobs.erase(it);
    delete j;
    return false;
}

// The cores this process may run on (its affinity mask: a process limited to
// a few cores by taskset or a cpuset), else the machine's count.
static size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return size_t(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

size_t core_helpers() {
    static const size_t n = std::min<size_t>(8, usable_cores()) - 1;
    return n;
}

void run_tasks(size_t n, size_t helpers, const std::function<void(size_t)>& task) {
    if (n == 0) return;
    helpers = std::min({helpers, n - 1, kMaxWorkers});
    if (helpers == 0) {
        for (size_t i = 0; i < n; ++i) task(i);
        return;
    }
    Pool& p = pool();
    Job j;
    j.task = &task;
    j.n = n;
    j.wanted = helpers;
    size_t to_start = 0;
    {
        std::lock_guard<std::mutex> g(p.mu);
        p.jobs.push_back(&j);
        if (p.idle) p.wake.notify_all();
        if (helpers > p.idle) to_start = std::min(helpers - p.idle, kMaxWorkers - std::min(kMaxWorkers, p.workers));
        p.workers += to_start;
    }
    for (size_t k = 0; k < to_start; ++k) {
        if (start_worker(p)) continue;
        std::lock_guard<std::mutex> g(p.mu);
        p.workers -= to_start - k;  // these were never started
        break;
    }
    j.run();
    {
        std::unique_lock<std::mutex> lk(p.mu);
        auto it = std::find(p.jobs.begin(), p.jobs.end(), &j);
        if (it != p.jobs.end()) p.jobs.erase(it);
        p.ended.wait(lk, [&] { return j.active == 0; });
    }
    if (j.err) std::rethrow_exception(j.err);
}

}  // namespace brivane::shared
