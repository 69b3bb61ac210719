// A fixed set of threads that run the pieces of one job at a time, the calling thread
// taking part.  Created once and reused for every job, so a job costs a wake-up, not a
// thread start.
#pragma once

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

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable finished_;
    // Guarded by mutex_.
    unsigned long generation_ = 0;  // counts jobs; a change wakes the workers
    unsigned busy_ = 0;             // workers still inside the current job
    bool stopping_ = false;
    // Set before a job's generation changes, read by workers after they see the change.
    const std::function<void(std::size_t)>* piece_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;  // next piece to take; guarded by mutex_
};

}  // namespace quorvan
