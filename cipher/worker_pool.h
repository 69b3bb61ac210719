// A set of helper threads that run the pieces of one job at a time, the calling thread
// taking part.  Threads are kept and reused for every job, so a job costs at most a
// wake-up, not a thread start.
//
// Pieces are claimed one at a time by whichever thread is free, so a job gives the same
// results on any number of threads, the caller alone included.
//
// This is mechanism only.  How many threads a job is offered, and whether the workers
// spin for the next job or sleep at once, is a policy's (pool_policy): the pool tells it
// what each job took and runs the next as it says.  Without one, every job is offered
// every thread and workers sleep between jobs.  Nothing yields its core: the caller
// spins for the last pieces of a job only about as long as two pieces take, then sleeps,
// since a longer wait means that the thread holding one has lost its core.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvan {

// What one job of the pool took, as its policy is told.
struct pool_job {
    std::chrono::steady_clock::time_point started;  // the caller entered it
    std::chrono::steady_clock::time_point ended;    // every piece was done
    std::size_t pieces = 0;
    std::size_t threads = 1;                             // that took part, the caller included
    std::size_t callers_pieces = 0;                      // of them run by the caller
    std::chrono::steady_clock::duration callers_time{};  // the caller's time on those
};

// How the next job runs.
struct pool_plan {
    std::size_t threads = 1;         // offered, the caller included (the pool holds it to its own bounds)
    bool spin_between_jobs = false;  // workers spin for a while for the next job before they sleep
};

// Picks how each job runs from what the jobs before it took.  Called on the pool's
// calling thread only, between jobs.
class pool_policy {
public:
    virtual ~pool_policy() = default;
    // The first job's plan.
    virtual pool_plan first_job() = 0;
    // The plan of the job after `job`, which just ended.
    virtual pool_plan next_job(const pool_job& job) = 0;
};

class worker_pool {
public:
    // At most `threads` threads work on a job, the caller included.  Workers are started
    // when a job first has pieces for them and is offered them, never more than the job
    // has pieces; each start is asked of `may_start` first (where given), and once a
    // start fails or is refused the pool works on with the workers it has.  `policy`, if
    // any, must outlive the pool.
    explicit worker_pool(unsigned threads, pool_policy* policy = nullptr,
                         std::function<bool()> may_start = nullptr);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    // Runs piece(0) .. piece(count - 1), each exactly once, spread over the workers and
    // the caller, and returns when all have finished.  One job at a time: not reentrant.
    // `piece` must not throw.
    void run(std::size_t count, const std::function<void(std::size_t)>& piece);

private:
    using clock = std::chrono::steady_clock;
    struct worker;

    // Starts workers until `wanted` exist or a start fails.
    void start_workers(std::size_t wanted);
    // One job of at most max_job_pieces pieces, numbered from `first`.
    void run_job(std::size_t first, std::size_t count, const std::function<void(std::size_t)>& piece);
    // Serves the jobs after job number `seen` until the pool stops.
    void work_loop(worker& self, std::uint32_t seen);
    // Claims and runs pieces of job `job` until none is left; returns how many it ran.
    std::size_t take_pieces(std::uint32_t job);
    // Waits until every piece of the current job of `count` pieces is done.
    void wait_until_done(std::size_t count);
    // Takes the policy's plan for the next job.
    void follow(const pool_plan& plan);
    // After a job: tells the policy, and learns the caller's time per piece.
    void finished(const pool_job& job);

    const std::size_t max_workers_;
    pool_policy* const policy_;
    const std::function<bool()> may_start_;
    bool start_failed_ = false;
    std::vector<std::unique_ptr<worker>> workers_;

    // The current job as one word: its number (bits 32 to 63), its piece count (16 to 31)
    // and the next piece to claim (0 to 15).  A claim is a compare-and-swap of the whole
    // word, so a worker that wakes late can never claim a piece of a job that is over,
    // nor of a newer job under an older one's count.
    std::atomic<std::uint64_t> claim_{0};
    // Set before the job's word is published; read only by a thread that has claimed one
    // of its pieces, and changed only once every piece of the job is done.
    const std::function<void(std::size_t)>* piece_ = nullptr;
    std::size_t first_ = 0;
    std::atomic<std::size_t> done_{0};  // pieces of the current job that have finished
    std::atomic<bool> stopping_{false};

    // The caller asleep until the last piece is done.
    std::mutex caller_mutex_;
    std::condition_variable caller_wakes_;

    // Set after every job, by the policy where there is one.
    std::size_t helpers_offered_;                           // workers the next job wakes
    std::atomic<bool> spin_between_jobs_{false};            // jobs follow each other closely
    clock::duration piece_time_ = clock::duration::zero();  // the caller's last time per piece
};

}  // namespace quorvan
