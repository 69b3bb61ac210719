/*
 * Splits one job at a time between the calling thread and a set of standing workers. run publishes
 * the job under mutex_ and bumps generation_; the woken workers and the caller then draw indices
 * from next_ until it reaches count_. Each worker lowers busy_ once it finds no piece left, and
 * run waits for zero before it clears piece_, so the caller's function object stays in place while
 * workers use it.
 */
#include "cipher/fast_worker_pool.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace quorvan {

unsigned usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency return 0 when the count is unknown.
    return n > 0 ? n : 1;
}

worker_pool::worker_pool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) {
        workers_.emplace_back([this] { work_loop(); });
    }
}

worker_pool::~worker_pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_.notify_all();
    for (auto& w : workers_) {
        w.join();
    }
}

void worker_pool::run(std::size_t count, const std::function<void(std::size_t)>& piece) {
    {
        std::lock_guard lock(mutex_);
        piece_ = &piece;
        count_ = count;
        next_ = 0;
        // Counts every worker, even one that will wake to find no piece left: run then cannot
        // return until each has seen this generation, so none skips a job or meets a cleared
        // piece_.
        busy_ = static_cast<unsigned>(workers_.size());
        ++generation_;
    }
    start_.notify_all();
    take_pieces();
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return busy_ == 0; });
    piece_ = nullptr;
}

// Pieces are taken one at a time under the lock: they are large (tens of kilobytes of
// cipher work each), so the lock is never contended for long.
void worker_pool::take_pieces() {
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            if (next_ == count_) {
                return;
            }
            index = next_++;
        }
        (*piece_)(index);
    }
}

void worker_pool::work_loop() {
    unsigned long seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
        }
        take_pieces();
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        finished_.notify_one();
    }
}

}  // namespace quorvan
