// How many threads the decryption pool offers each chunk of a pipeline run, from what
// the run's calling thread waited for: the policy beside the I/O, over the pool's
// mechanism (cipher/worker_pool.h).
//
// When the caller did not wait for the reader or a writer between two jobs, or waited
// for less than a quarter of a job's time, the pool is what the stream waits for: the
// next job is offered a quarter more threads, up to all of them, and workers spin for
// it.  Otherwise the next job is offered the threads that do its work, at the caller's
// own pace per piece, within two thirds of the time from one job's start to the next,
// and workers sleep at once after a job; never fewer than two threads, where the limit
// allows two.  A stream bound by writes, reads or other
// processes thus runs on few threads that are busy most of the time, and no thread
// spins while the thing it waits for is slow.
//
// The signal is the pipeline's own record of its waits (caller_waits), not the time
// between jobs: that gap also holds the time the caller lost its core to the helpers it
// had just woken, which, taken for waits, shrank the pool to a few threads where it was
// the bottleneck.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "cipher/worker_pool.h"
#include "filecrypt/chunk_pipeline.h"

namespace quorvan {

class stream_pool_policy final : public pool_policy {
public:
    // Reads `waits`, which must outlive it, as the pipeline run fills it in.  Offers at
    // most `most_threads` threads (at least one), the caller included.
    stream_pool_policy(const caller_waits& waits, std::size_t most_threads);

    // Offers at most `threads` from now on (at least one).
    void limit_threads(std::size_t threads);

    pool_plan first_job() override;
    pool_plan next_job(const pool_job& job) override;

private:
    using clock = std::chrono::steady_clock;

    const caller_waits& waits_;
    std::size_t most_threads_;
    std::size_t offered_;
    clock::duration piece_time_ = clock::duration::zero();  // the caller's last time per piece
    std::optional<clock::time_point> last_end_;
    caller_waits waits_at_end_;  // as they were when the last job ended
};

}  // namespace quorvan
