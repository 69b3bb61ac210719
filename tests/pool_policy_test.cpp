// The decryption pool's policy beside the pipeline, driven by a scripted stream of jobs
// and waits on a clock of its own: no test here depends on how fast anything runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/pool_policy.h"
#include "filecrypt/thread_budget.h"

namespace quorvan::testing {
namespace {

using std::chrono::microseconds;
using clock_type = std::chrono::steady_clock;

// A 2 MiB chunk decrypted in 128 pieces of some fifteen microseconds each, as the
// pipeline hands them to the pool.
constexpr std::size_t chunk_pieces = 128;
constexpr microseconds piece_time{15};
constexpr microseconds chunk_work = piece_time * 128;  // on one thread
constexpr microseconds hand_over{10};

// Jobs one after the other as the pool would run them on the threads the policy offers,
// each piece taking the same time on every thread, with the waits the pipeline records
// between them.
class scripted_stream {
public:
    explicit scripted_stream(std::size_t most_threads)
        : policy_(waits_, most_threads), offered_(policy_.first_job().threads) {}

    // One job after the caller waited `wait` for the reader or a writer (zero: it did not
    // wait) and was kept off its core for `lost` besides; returns the threads the policy
    // offers the next one.
    std::size_t job(microseconds wait, microseconds lost = microseconds(0)) {
        if (wait.count() > 0) {
            ++waits_.count;
            waits_.total += wait;
        }
        now_ += hand_over + wait + lost;
        const std::size_t threads = std::min(offered_, chunk_pieces);
        const std::size_t rounds = (chunk_pieces + threads - 1) / threads;
        const pool_job done{now_,   now_ + piece_time * rounds, chunk_pieces, threads,
                            rounds, piece_time * rounds};
        now_ = done.ended;
        offered_ = policy_.next_job(done).threads;
        return offered_;
    }
    // `count` jobs alike; the threads offered after each.
    std::vector<std::size_t> jobs(int count, microseconds wait, microseconds lost = microseconds(0)) {
        std::vector<std::size_t> offered;
        for (int i = 0; i < count; ++i) {
            offered.push_back(job(wait, lost));
        }
        return offered;
    }
    std::size_t offered() const { return offered_; }
    stream_pool_policy& policy() { return policy_; }

private:
    caller_waits waits_;
    stream_pool_policy policy_;
    clock_type::time_point now_{};
    std::size_t offered_;
};

std::string listed(const std::vector<std::size_t>& counts) {
    std::string text;
    for (const std::size_t n : counts) {
        text += std::to_string(n) + " ";
    }
    return text;
}

// A writer that holds the caller for longer than a whole chunk's work shrinks the pool
// job by job to two threads; once the caller stops waiting, the pool grows every job
// until it has every thread again.
TEST(PoolPolicy, ShrinksWhileTheCallerWaitsOnAWriteAndGrowsBackWhenItNoLongerWaits) {
    constexpr std::size_t most = 12;
    scripted_stream stream(most);
    ASSERT_EQ(stream.offered(), most) << "the first job is offered every thread";

    const std::vector<std::size_t> shrinking = stream.jobs(8, chunk_work * 2);
    for (std::size_t i = 1; i < shrinking.size(); ++i) {
        EXPECT_LE(shrinking[i], shrinking[i - 1]) << "waits on a write: " << listed(shrinking);
    }
    EXPECT_EQ(shrinking.back(), 2U) << "waits on a write: " << listed(shrinking);

    const std::vector<std::size_t> growing = stream.jobs(12, microseconds(0));
    for (std::size_t i = 1; i < growing.size(); ++i) {
        EXPECT_TRUE(growing[i] > growing[i - 1] || growing[i] == most) << "no waits: " << listed(growing);
    }
    EXPECT_EQ(growing.back(), most) << "no waits: " << listed(growing);
}

// From a single thread, too: a caller that never waits is never left on one thread.
TEST(PoolPolicy, GrowsFromOneThreadWhileTheCallerNeverWaits) {
    constexpr std::size_t most = 8;
    scripted_stream stream(most);
    stream.policy().limit_threads(1);
    stream.jobs(3, microseconds(0));
    ASSERT_EQ(stream.offered(), 1U) << "held to one thread";
    stream.policy().limit_threads(most);
    const std::vector<std::size_t> growing = stream.jobs(8, microseconds(0));
    EXPECT_GT(growing.front(), 1U) << listed(growing);
    EXPECT_EQ(growing.back(), most) << listed(growing);
}

// What is no wait for the reader or a writer grows the pool as no wait at all does: a
// short wait (a chunk read a little late, under a quarter of a job), and time the caller
// spent off its core between jobs, having lost it to the helpers it had just woken, even
// when that is longer than the jobs themselves.
TEST(PoolPolicy, WhatIsNoWaitForIOStillGrowsThePool) {
    constexpr std::size_t most = 12;
    struct fixture {
        const char* what;
        microseconds wait;
        microseconds lost;
    };
    const fixture cases[] = {
        {"short waits", piece_time * 2, microseconds(0)},
        {"the core lost between jobs", microseconds(0), chunk_work * 2},
    };
    for (const fixture& c : cases) {
        scripted_stream stream(most);
        stream.jobs(8, chunk_work * 2);
        ASSERT_EQ(stream.offered(), 2U) << c.what;
        const std::vector<std::size_t> growing = stream.jobs(12, c.wait, c.lost);
        EXPECT_EQ(growing.back(), most) << c.what << ": " << listed(growing);
    }
}

// On two to four cores the pipeline leaves the decryption two threads, and however long
// the caller waits, the pool keeps both.
TEST(PoolPolicy, KeepsTwoThreadsWhereTwoAreAllowedWhateverTheWaits) {
    for (const std::size_t most : {2U, 3U, 4U}) {
        scripted_stream stream(most);
        for (const microseconds wait : {chunk_work * 10, microseconds(0), chunk_work * 100}) {
            const std::vector<std::size_t> offered = stream.jobs(10, wait);
            for (const std::size_t n : offered) {
                EXPECT_GE(n, 2U) << "at most " << most << ", waits of " << wait.count()
                                 << " us: " << listed(offered);
                EXPECT_LE(n, most) << "at most " << most << ": " << listed(offered);
            }
        }
    }
}

// Workers spin for the next job only while the caller does not wait.
TEST(PoolPolicy, WorkersSpinBetweenJobsOnlyWhileTheCallerDoesNotWait) {
    caller_waits waits;
    stream_pool_policy policy(waits, 8);
    EXPECT_FALSE(policy.first_job().spin_between_jobs);
    clock_type::time_point now{};
    const auto next = [&](bool wait) {
        if (wait) {
            ++waits.count;
            waits.total += microseconds(5000);
            now += microseconds(5000);
        }
        const pool_job done{now, now + microseconds(300), chunk_pieces, 8, 16, microseconds(240)};
        now = done.ended + hand_over;
        return policy.next_job(done).spin_between_jobs;
    };
    EXPECT_TRUE(next(false)) << "the first job";
    EXPECT_TRUE(next(false));
    EXPECT_FALSE(next(true));
    EXPECT_TRUE(next(false));
}

// The decryption's threads beside a run's helpers (a reader, and a writer for each sink):
// the cores left over, but never fewer than two where two cores are usable, and one on a
// single core.  Sinks past the pipeline's most count as that most.
TEST(ThreadBudget, LeavesTheTransformTheCoresTheHelpersDoNotTakeAndTwoFromTwoCores) {
    const struct {
        std::size_t sinks;
        unsigned cores;
        unsigned threads;
    } cases[] = {
        {1, 1, 1},  {2, 1, 1},  {1, 2, 2},   {2, 2, 2},  {2, 3, 2},   {1, 4, 2},
        {2, 4, 2},  {1, 5, 3},  {2, 5, 2},   {2, 6, 3},  {1, 15, 13}, {2, 15, 12},
        {8, 15, 6}, {9, 15, 6}, {64, 15, 6}, {64, 9, 2}, {64, 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transform_threads(c.sinks, c.cores), c.threads)
            << c.sinks << " sinks on " << c.cores << " cores";
    }
}

}  // namespace
}  // namespace quorvan::testing
