// A set of helper threads that run the pieces of one job at a time, the calling thread
// taking part.  Threads are kept and reused for every job, so a job costs a wake-up, not
// a thread start.  Between jobs a worker spins for a short while before it sleeps: jobs
// that follow each other closely (a file's chunks) then start without a system call.
//
// Pieces are claimed one at a time by whichever thread is free, so a job gives the same
// results on any number of threads, the caller alone included.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "posix/threads.h"

namespace quorvan {

// Cores this process may run on (its affinity mask where the system has one), at least 1.
unsigned usable_cores();

// Starts a helper thread running `body`; nullopt when none can be started.
using thread_starter = std::function<std::optional<helper_thread>(std::function<void()> body)>;

class worker_pool {
public:
    // At most `threads` threads work on a job, the caller included.  Workers are started
    // through `start` when a job first has pieces for them, never more than the job has
    // pieces; once a start fails the pool works on with the workers it has.
    explicit worker_pool(unsigned threads, thread_starter start = helper_thread::start);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Runs piece(0) .. piece(count - 1), each exactly once, spread over the workers and
    // the caller, and returns when all have finished.  One job at a time: not reentrant.
    // `piece` must not throw.
    void run(std::size_t count, const std::function<void(std::size_t)>& piece);

private:
    // Starts workers until `wanted` exist or a start fails.
    void start_workers(std::size_t wanted);
    void work_loop(unsigned long seen);
    void take_pieces();
    // Waits, spinning first, until the job generation differs from `seen` or the pool
    // stops; returns false when it stops.
    bool wait_for_job(unsigned long seen);

    const std::size_t max_workers_;
    const thread_starter start_;
    bool start_failed_ = false;
    std::mutex mutex_;
    std::condition_variable start_job_;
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
    std::vector<helper_thread> workers_;
};

}  // namespace quorvan
