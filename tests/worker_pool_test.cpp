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

#if defined(__linux__)
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#endif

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

#if defined(__linux__)
// A worker of the pool as the test finds it from one of its pieces.
struct worker_thread {
    pthread_t handle;
    long tid;
    std::thread::id id;
};

// Whether the thread `tid` of this process sleeps in the kernel.
bool asleep(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.size() > name_end + 2 && line[name_end + 2] == 'S';
}

// Holds chosen threads where they are, from the outside, until let go: each takes
// SIGUSR1, whose handler waits on a pipe.  A helper thread starts with every signal
// blocked, so the threads to hold let the signal in first (admit(), on their own
// thread, in a piece that they run).
class thread_hold {
public:
    thread_hold() {
        if (pipe(pipe_) != 0) {
            pipe_[0] = pipe_[1] = -1;
        }
        release_fd = pipe_[0];
        held = 0;
        resumed = 0;
        struct sigaction action {};
        action.sa_handler = wait_for_release;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &saved_);
    }
    ~thread_hold() {
        let_go();
        sigaction(SIGUSR1, &saved_, nullptr);
        for (const int fd : pipe_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    thread_hold(const thread_hold&) = delete;
    thread_hold& operator=(const thread_hold&) = delete;

    static void admit() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    // Holds every one of `threads`; false when that is not done within ten seconds.
    bool hold(const std::vector<worker_thread>& threads) {
        if (pipe_[0] < 0) {
            return false;
        }
        for (const worker_thread& t : threads) {
            if (pthread_kill(t.handle, SIGUSR1) != 0) {
                return false;
            }
            ++holding_;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held.load() < holding_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return held.load() == holding_;
    }
    // Lets every held thread go on; resumed_count() counts those that have.
    void let_go() {
        for (; holding_ > 0; --holding_) {
            const char one = 1;
            if (write(pipe_[1], &one, 1) != 1) {
                return;
            }
        }
    }
    static std::size_t resumed_count() { return resumed.load(); }

private:
    static void wait_for_release(int) {
        const int saved_errno = errno;
        held.fetch_add(1);
        char byte = 0;
        while (read(release_fd.load(), &byte, 1) < 0 && errno == EINTR) {
        }
        resumed.fetch_add(1);
        errno = saved_errno;
    }

    inline static std::atomic<std::size_t> held{0};
    inline static std::atomic<std::size_t> resumed{0};
    inline static std::atomic<int> release_fd{-1};
    int pipe_[2] = {-1, -1};
    std::size_t holding_ = 0;
    struct sigaction saved_ {};
};

// The workers of one job of eight pieces on eight threads, each made holdable.
std::vector<worker_thread> workers_of_a_job(worker_pool& pool) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<worker_thread> workers;
    std::set<std::thread::id> seen;
    const std::thread::id caller = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pool.run(8, [&](std::size_t) {
        std::unique_lock lock(mutex);
        if (seen.insert(std::this_thread::get_id()).second && std::this_thread::get_id() != caller) {
            thread_hold::admit();
            workers.push_back({pthread_self(), syscall(SYS_gettid), std::this_thread::get_id()});
        }
        arrived.notify_all();
        arrived.wait_until(lock, deadline, [&] { return seen.size() >= 8; });
    });
    return workers;
}
#endif

// A worker woken for a job of every thread that comes to it only once that job is over
// and the next, offered two threads, has begun must leave the next one to its threads.
// The workers are held from the outside while the larger job runs (the caller alone does
// its pieces), and let go from within the smaller one, whose pieces wait until every
// worker has either joined them or gone back to sleep.
TEST(WorkerPool, AWorkerLateFromALargerJobTakesNoPieceOfTheNextOne) {
#if !defined(__linux__)
    GTEST_SKIP() << "holding a chosen thread takes Linux's signals to a thread and /proc";
#else
    scripted_policy policy({8, 8, 2});
    worker_pool pool(8, &policy);
    const std::vector<worker_thread> workers = workers_of_a_job(pool);
    ASSERT_EQ(workers.size(), 7U);
    // Asleep between the jobs, each worker holds none of the pool's locks when it is held.
    const auto all_asleep = [&](const std::set<std::thread::id>& except) {
        for (const worker_thread& w : workers) {
            if (except.count(w.id) == 0 && !asleep(w.tid)) {
                return false;
            }
        }
        return true;
    };
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!all_asleep({}) && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(all_asleep({})) << "the workers did not go to sleep after the first job";
    thread_hold hold;
    ASSERT_TRUE(hold.hold(workers)) << "the workers could not be held";

    pool.run(8, [](std::size_t) {});

    std::mutex mutex;
    std::set<std::thread::id> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pool.run(32, [&](std::size_t) {
        std::unique_lock lock(mutex);
        seen.insert(std::this_thread::get_id());
        hold.let_go();
        while ((thread_hold::resumed_count() < workers.size() || !all_asleep(seen)) &&
               std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    });
    EXPECT_EQ(seen.size(), 2U) << "the job offered two threads ran on " << seen.size();
#endif
}

}  // namespace
}  // namespace quorvan::testing
