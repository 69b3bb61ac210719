// A set of helper threads that run the pieces of one job at a time, the calling thread
// taking part.  Threads are kept and reused for every job, so a job costs at most a
// wake-up, not a thread start.
//
// Pieces are claimed one at a time by whichever thread is free, so a job gives the same
// results on any number of threads, the caller alone included.
//
// The pool adapts to what its caller is bound by, from the time between jobs and whether
// the caller waited there (left its core for a read, a write, a hand-over).  When it did
// not, or only for a quarter of a job's time, the pool is what the stream waits for: the
// next job is offered a quarter more threads, up to all of them.  Otherwise the next job
// is offered the threads that do its work, at the caller's own pace per piece, within
// two thirds of the time from one job's start to the next.  Workers spin between jobs
// only while the caller does not wait, and sleep at once after a job otherwise.  A stream bound by writes,
// reads or other processes thus runs on few threads that are busy most of the time, and no thread spins while
// the thing it waits for is slow.  Nothing yields its core: the caller spins for the last pieces of a job
// only about as long as two pieces take, then sleeps, since a longer wait means that the
// thread holding one has lost its core.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cores.h"
#include "platform/threads.h"

namespace quorvan {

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
    // Sets the threads and the spinning of the next job from the one that just ran.
    void adapt(clock::time_point started, bool waited, clock::time_point ended, std::size_t count,
               std::size_t mine, clock::duration my_time);
    // Whether the caller has waited since the last job ended (at `now`).
    bool caller_waited(clock::time_point now) const;

    const std::size_t max_workers_;
    const thread_starter start_;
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
    std::atomic<bool> caller_asleep_{false};

    // Adapted after every job.
    std::size_t helpers_offered_;                           // workers the next job wakes
    std::atomic<bool> spin_between_jobs_{false};            // jobs follow each other closely
    clock::duration piece_time_ = clock::duration::zero();  // the caller's last time per piece
    std::optional<clock::time_point> last_end_;
    std::optional<long> waits_at_end_;  // the caller's waits when the last job ended
};

}  // namespace quorvan
