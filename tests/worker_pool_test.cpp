// The decryption pool on its own: every piece of every job runs exactly once and is done
// when run() returns, whatever the pool was told from the jobs before, however far apart
// the jobs come, and when a thread is held up inside a piece; and each job runs on the
// threads its policy offers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cipher/worker_pool.h"

namespace quorvan::testing {
namespace {

// How often each piece of one job ran.
class piece_counts {
public:
    explicit piece_counts(std::size_t count) : runs_(new std::atomic<unsigned>[count]), count_(count) {
        for (std::size_t i = 0; i < count; ++i) {
            runs_[i] = 0;
        }
    }
    void ran(std::size_t piece) { runs_[piece].fetch_add(1); }
    // The first piece that did not run exactly once, or count when all did.
    std::size_t first_wrong() const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (runs_[i].load() != 1) {
                return i;
            }
        }
        return count_;
    }

private:
    std::unique_ptr<std::atomic<unsigned>[]> runs_;
    std::size_t count_;
};

void expect_each_once(worker_pool& pool, std::size_t count, const std::string& what) {
    piece_counts counts(count);
    pool.run(count, [&](std::size_t piece) { counts.ran(piece); });
    EXPECT_EQ(counts.first_wrong(), count) << what << ": a piece of " << count << " did not run once";
}

// Without a policy every job is offered every thread and the workers sleep between jobs:
// jobs back to back meet workers still on their way to sleep, jobs far apart meet them
// asleep, then back to back again; the counts cross the most pieces that one claim word
// holds.
TEST(WorkerPool, EveryPieceRunsOnceWhateverTheRhythmOfTheJobs) {
    const std::size_t counts[] = {1, 2, 7, 128, 65535, 65536, 70001};
    for (const unsigned threads : {1U, 2U, 8U}) {
        worker_pool pool(threads);
        for (const auto gap :
             {std::chrono::microseconds(0), std::chrono::microseconds(3000), std::chrono::microseconds(0)}) {
            for (int round = 0; round < 4; ++round) {
                for (const std::size_t count : counts) {
                    expect_each_once(
                        pool, count,
                        std::to_string(threads) + " threads, gap " + std::to_string(gap.count()) + " us");
                    std::this_thread::sleep_for(gap);
                }
            }
        }
    }
}

// One piece held up well beyond the caller's spin (as when its thread loses its core):
// the job still waits for it, and the job after it, on the same threads, is untouched by
// the thread that comes back late.
TEST(WorkerPool, AHeldUpPieceIsWaitedForAndTheNextJobStaysItsOwn) {
    worker_pool pool(8);
    for (int round = 0; round < 20; ++round) {
        piece_counts held(64);
        std::atomic<bool> held_done{false};
        pool.run(64, [&](std::size_t piece) {
            if (piece == static_cast<std::size_t>(round % 8)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                held_done = true;
            }
            held.ran(piece);
        });
        EXPECT_TRUE(held_done.load()) << "round " << round << ": run() returned before the held-up piece";
        EXPECT_EQ(held.first_wrong(), 64U) << "round " << round;
        expect_each_once(pool, 1000, "the job after a held-up one, round " + std::to_string(round));
    }
}

// Offers the jobs the thread counts of a script, one after the other (the last one from
// then on), and keeps what it is told of each job.
class scripted_policy final : public pool_policy {
public:
    explicit scripted_policy(std::vector<std::size_t> script) : script_(std::move(script)) {}
    pool_plan first_job() override { return {script_.front(), false}; }
    pool_plan next_job(const pool_job& job) override {
        told.push_back(job);
        return {script_[std::min(told.size(), script_.size() - 1)], false};
    }
    std::vector<pool_job> told;

private:
    std::vector<std::size_t> script_;
};

// The threads that ran the pieces of one job of 32.  Each piece waits until `expected`
// threads have taken one (or a second has passed), then takes a millisecond, so that
// every thread the job was offered has time to take pieces too.
std::size_t threads_of_a_job(worker_pool& pool, std::size_t expected) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    pool.run(32, [&](std::size_t) {
        {
            std::unique_lock lock(mutex);
            seen.insert(std::this_thread::get_id());
            arrived.notify_all();
            arrived.wait_until(lock, deadline, [&] { return seen.size() >= expected; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return seen.size();
}

// Each job runs on as many threads as its policy offers it, no more and no fewer, up
// from one and down again, and the policy is told so after it.
TEST(WorkerPool, EachJobRunsOnTheThreadsItsPolicyOffers) {
    const std::vector<std::size_t> script = {1, 3, 8, 2, 5, 1};
    scripted_policy policy(script);
    worker_pool pool(8, &policy);
    for (std::size_t job = 0; job < script.size(); ++job) {
        const std::size_t offered = script[job];
        EXPECT_EQ(threads_of_a_job(pool, offered), offered) << "job " << job;
        ASSERT_EQ(policy.told.size(), job + 1);
        EXPECT_EQ(policy.told.back().threads, offered) << "job " << job;
        EXPECT_EQ(policy.told.back().pieces, 32U) << "job " << job;
    }
}

}  // namespace
}  // namespace quorvan::testing
