#include "worker_pool.h"

#include <immintrin.h>
#include <pthread.h>

#include <chrono>
#include <thread>

namespace pyext {

namespace {
constexpr const char* kThreadName = "pyext worker";

// A loop's threads poll this long for the next loop, or for its helpers to
// be done, before they sleep: a caller often runs several short loops in a
// row, and waking a sleeping thread takes tens of microseconds (more on a
// virtual machine), as long as a short loop itself.
constexpr auto kPoll = std::chrono::microseconds(100);

// Polls until ready() or kPoll has passed; whether ready() held.
template <class Ready>
bool poll(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kPoll;
    for (int spins = 0;; ++spins) {
        if (ready()) return true;
        if (spins % 64 == 63 && std::chrono::steady_clock::now() >= until) return false;
        _mm_pause();
    }
}
}  // namespace

int64_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::atomic<WorkerPool*> WorkerPool::current_{nullptr};

WorkerPool& WorkerPool::instance() {
    static const int forgotten_in_children = pthread_atfork(nullptr, nullptr, [] { current_.store(nullptr); });
    (void)forgotten_in_children;
    WorkerPool* pool = current_.load(std::memory_order_acquire);
    if (pool) return *pool;
    auto* made = new WorkerPool;
    if (current_.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *pool;
}

void WorkerPool::post(Job& job) {
    std::lock_guard<std::mutex> hold(lock_);
    try {
        for (; idle_ < job.open; ++idle_) std::thread([this] { serve(); }).detach();
    } catch (const std::exception&) {
        // Out of threads: those kept and the caller share the work.
    }
    jobs_.push_back(&job);
    posted_.store(true, std::memory_order_release);
    for (int64_t i = 0; i < job.open; ++i) wake_.notify_one();
}

void WorkerPool::finish(Job& job) {
    std::unique_lock<std::mutex> hold(lock_);
    if (job.open > 0) {
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        posted_.store(!jobs_.empty(), std::memory_order_release);
        job.open = 0;
    }
    if (job.running == 0) return;
    hold.unlock();
    poll([&] { return job.running.load(std::memory_order_acquire) == 0; });
    hold.lock();
    done_.wait(hold, [&] { return job.running == 0; });
}

void WorkerPool::serve() {
    pthread_setname_np(pthread_self(), kThreadName);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (jobs_.empty()) {
            hold.unlock();
            poll([&] { return posted_.load(std::memory_order_acquire); });
            hold.lock();
        }
        wake_.wait(hold, [&] { return !jobs_.empty(); });
        Job& job = *jobs_.front();
        const int64_t worker = job.next_worker++;
        if (--job.open == 0) {
            jobs_.pop_front();
            posted_.store(!jobs_.empty(), std::memory_order_release);
        }
        ++job.running;
        --idle_;
        hold.unlock();
        if (!CPU_EQUAL(&mine, &job.cores) && sched_setaffinity(0, sizeof job.cores, &job.cores) == 0)
            mine = job.cores;
        job.run(job.work, worker);
        hold.lock();
        ++idle_;
        if (--job.running == 0) done_.notify_all();
    }
}

}  // namespace pyext
