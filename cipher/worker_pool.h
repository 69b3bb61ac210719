// A fixed set of threads that run the pieces of one job at a time, the calling thread
// taking part.  Created once and reused for every job, so a job costs a wake-up, not a
// thread start.  Between jobs a worker spins for a short while before it sleeps: jobs
// that follow each other closely (a file's chunks) then start without a system call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvan {

// Cores this process may run on (its affinity mask where the system has one), at least 1.
unsigned usable_cores();

class worker_pool {
public:
    // `threads` counts the caller: threads - 1 workers are started.
    explicit worker_pool(unsigned threads);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs piece(0) .. piece(count - 1), each exactly once, spread over the workers and
    // the caller, and returns when all have finished.  One job at a time: not reentrant.
    void run(std::size_t count, const std::function<void(std::size_t)>& piece);

private:
    void work_loop();
    void take_pieces();
    // Waits, spinning first, until the job generation differs from `seen` or the pool
    // stops; returns false when it stops.
    bool wait_for_job(unsigned long seen);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    // Written under mutex_ (so that a sleeping worker cannot miss a change), read freely.
    std::atomic<unsigned long> generation_{0};  // counts jobs; a change starts one
    std::atomic<bool> stopping_{false};
    // The current job.  Set before its generation is published; no worker reads them
    // outside a job, and run() returns only once every worker has left the job.
    const std::function<void(std::size_t)>* piece_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};  // next piece to take
    std::atomic<unsigned> busy_{0};     // workers still inside the current job
};

}  // namespace quorvan
