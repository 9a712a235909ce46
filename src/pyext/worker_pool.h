// Parallel loops over the cores this process may use, on threads kept
// between loops.
//
//   pyext::LongCall call;
//   pyext::WithoutGil unlocked;  // the pool's threads never touch Python
//   pyext::parallel_for(n, pyext::balanced_chunk(n, cost_per_item), [&](int64_t lo, int64_t hi, int64_t worker) {
//       for (int64_t i = lo; i < hi; ++i) ...;
//   });
//
// The calling thread is worker 0 and always takes part; helpers run on the
// cores the caller may use (its CPU affinity, as `taskset` sets it), so a
// process narrowed to fewer cores keeps its loops on them. The first
// exception of a body is raised in the caller once every worker has stopped.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

namespace pyext {

// The cores this process may use (its CPU affinity), at least 1.
int64_t usable_cores();

inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// A chunk of parallel work should be worth a thread's start: about this many
// elementary steps.
constexpr int64_t kChunkWork = 1 << 18;

inline int64_t grain_for(int64_t work_per_item) {
    return std::max<int64_t>(1, kChunkWork / std::max<int64_t>(work_per_item, 1));
}

// Lowers (raises) `target` to `value` when that is below (above) it: for
// the least (most) of what the chunks of a parallel loop found.
inline void lower_to(std::atomic<int64_t>& target, int64_t value) {
    for (int64_t seen = target.load(); value < seen && !target.compare_exchange_weak(seen, value);) {
    }
}
inline void raise_to(std::atomic<int64_t>& target, int64_t value) {
    for (int64_t seen = target.load(); value > seen && !target.compare_exchange_weak(seen, value);) {
    }
}

// Threads for n items in chunks of `chunk` items: one per core, at most one per chunk.
inline int64_t workers_for(int64_t n, int64_t chunk) {
    return n <= 0 ? 0 : std::min(usable_cores(), ceil_div(n, std::max<int64_t>(chunk, 1)));
}

// Chunks for work whose result does not depend on them: at least a grain,
// and a few per core so that a busy core does not hold the others up.
inline int64_t balanced_chunk(int64_t n, int64_t work_per_item) {
    return std::max(grain_for(work_per_item), ceil_div(n, 8 * usable_cores()));
}

// Threads kept waiting between parallel loops. Starting threads costs about
// as much as a small loop itself (about a millisecond for seven on a virtual
// machine), and a caller often runs several loops in a row, so the threads a
// loop starts stay for the next. A loop offers its helper places in a job; an
// idle kept thread takes one, runs the loop's work on the cores its caller
// may use, and waits again. The pool is never destroyed, so a thread still
// waiting when the process exits holds nothing that needs tearing down; a
// forked child, which has none of its parent's threads, starts a pool of its own.
class WorkerPool {
public:
    struct Job {
        void (*run)(void* work, int64_t worker);
        void* work;
        cpu_set_t cores;
        int64_t open;             // helper places not taken yet
        int64_t next_worker = 1;        // the caller is worker 0
        std::atomic<int64_t> running{0};  // helpers inside run (changed under the pool's lock)
    };

    static WorkerPool& instance();

    // Offers job.open places to the kept threads, starting more if fewer wait.
    void post(Job& job);

    // Withdraws the places no thread took and waits for those taken to be done.
    void finish(Job& job);

private:
    WorkerPool() = default;
    void serve();

    static std::atomic<WorkerPool*> current_;
    std::mutex lock_;
    std::condition_variable wake_, done_;
    std::deque<Job*> jobs_;
    std::atomic<bool> posted_{false};  // whether jobs_ holds a job (changed under the lock)
    int64_t idle_ = 0;  // threads waiting, or woken and not yet at a job
};

// Runs body(lo, hi, worker) over [0, n) in chunks [k * chunk, (k + 1) * chunk),
// handed out in turn to `workers` threads (the calling thread among them), so
// a core slowed by other work takes fewer chunks. Chunk bounds do not depend
// on the number of threads: a body whose result depends on them gives the
// same result on any core count. When no thread can help the caller takes
// every chunk; the first exception of a body is raised here once all have stopped.
template <class Body>
void parallel_for(int64_t n, int64_t chunk, int64_t workers, Body body) {
    if (n <= 0) return;
    chunk = std::max<int64_t>(chunk, 1);
    const int64_t chunks = ceil_div(n, chunk);
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&](int64_t worker) {
        try {
            for (int64_t k; !failed.load(std::memory_order_relaxed) && (k = next.fetch_add(1)) < chunks;)
                body(k * chunk, std::min(n, (k + 1) * chunk), worker);
        } catch (...) {
            std::lock_guard<std::mutex> hold(error_lock);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    WorkerPool::Job job{[](void* w, int64_t worker) { (*static_cast<decltype(work)*>(w))(worker); }, &work, {},
                        std::min(workers, chunks) - 1};
    if (job.open > 0 && sched_getaffinity(0, sizeof job.cores, &job.cores) == 0) {
        WorkerPool& pool = WorkerPool::instance();
        pool.post(job);
        work(0);
        pool.finish(job);
    } else {
        work(0);
    }
    if (error) std::rethrow_exception(error);
}

template <class Body>
void parallel_for(int64_t n, int64_t chunk, Body body) {
    parallel_for(n, chunk, workers_for(n, chunk), body);
}

}  // namespace pyext
