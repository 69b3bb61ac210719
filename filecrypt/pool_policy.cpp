#include "filecrypt/pool_policy.h"

#include <algorithm>

namespace quorvan {
namespace {

// After a wait, a job is offered the threads that do its work within this share of the
// time from one job's start to the next (numerator / denominator): the rest is room for
// whatever the stream is bound by to vary.
constexpr std::int64_t busy_share_numerator = 2;
constexpr std::int64_t busy_share_denominator = 3;
// A wait shorter than this share of the job (numerator / denominator) still leaves the
// pool the bottleneck (a hand-over, a chunk read a little late): the pool grows as
// without one.  Well under the room the share above leaves, so that a stream bound by
// something else settles instead of swinging between the two.
constexpr std::int64_t short_wait_numerator = 1;
constexpr std::int64_t short_wait_denominator = 4;
// Without a wait, a job is offered this many more threads than the last one took
// (numerator / denominator, at least one more).
constexpr std::size_t growth_numerator = 5;
constexpr std::size_t growth_denominator = 4;
// The threads offered change by at most this factor from one job to the next, so that
// one job disturbed by other work does not swing the pool from end to end.
constexpr std::size_t most_change = 2;
// Never fewer threads than this where the limit allows them: on two cores a steady "-d"
// held to one decryption thread took 0.57 to 0.69 s against 0.42 to 0.47 s with two
// (bench/RESULTS.md), and a second thread that is not needed only sleeps.
constexpr std::size_t fewest_threads = 2;

}  // namespace

stream_pool_policy::stream_pool_policy(const caller_waits& waits, std::size_t most_threads)
    : waits_(waits), most_threads_(std::max<std::size_t>(most_threads, 1)), offered_(most_threads_) {}

void stream_pool_policy::limit_threads(std::size_t threads) {
    most_threads_ = std::max<std::size_t>(threads, 1);
    offered_ = std::min(offered_, most_threads_);
}

pool_plan stream_pool_policy::first_job() {
    return {offered_, false};
}

pool_plan stream_pool_policy::next_job(const pool_job& job) {
    // The waits since the last job ended all came before this one: the pipeline waits
    // only between its calls of the transform.
    const bool waited = last_end_ && waits_.count != waits_at_end_.count;
    const clock::duration waited_for = waits_.total - waits_at_end_.total;
    const clock::duration took = job.ended - job.started;
    const clock::duration gap = last_end_ ? job.started - *last_end_ : clock::duration::zero();
    if (job.callers_pieces > 0) {
        piece_time_ = job.callers_time / static_cast<clock::rep>(job.callers_pieces);
    }
    const std::size_t took_part = job.threads;
    const std::int64_t work = (piece_time_ * static_cast<clock::rep>(job.pieces)).count();
    const std::int64_t given = std::max<std::int64_t>((took + gap).count(), 1) * busy_share_numerator;
    auto threads = static_cast<std::size_t>((work * busy_share_denominator + given - 1) / given);
    if (!waited || waited_for.count() * short_wait_denominator < took.count() * short_wait_numerator) {
        threads = std::max({threads, took_part * growth_numerator / growth_denominator, took_part + 1});
    }
    threads = std::clamp(threads, std::max<std::size_t>(took_part / most_change, 1), took_part * most_change);
    offered_ = std::clamp(threads, std::min(fewest_threads, most_threads_), most_threads_);
    last_end_ = job.ended;
    waits_at_end_ = waits_;
    return {offered_, !waited};
}

}  // namespace quorvan
