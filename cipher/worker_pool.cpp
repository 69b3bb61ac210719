#include "cipher/worker_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/threads.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvan {
namespace {

// The pieces of one job fit the 16 bits of the claim word; run() splits larger counts.
constexpr std::size_t max_job_pieces = 0xFFFF;
constexpr unsigned index_bits = 16;
constexpr unsigned job_shift = 32;

std::uint64_t claim_word(std::uint32_t job, std::size_t count, std::size_t index) {
    return std::uint64_t{job} << job_shift | std::uint64_t{count} << index_bits | index;
}
std::uint32_t job_of(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> job_shift);
}
std::size_t count_of(std::uint64_t word) {
    return static_cast<std::size_t>(word >> index_bits & max_job_pieces);
}
std::size_t index_of(std::uint64_t word) {
    return static_cast<std::size_t>(word & max_job_pieces);
}

// How long a worker spins for the next job of a stream the pool is the bottleneck of,
// before it sleeps after all: about the caller's hand-over of a chunk, which costs less
// than waking the worker (tens of microseconds on a virtual machine).
constexpr auto spin_time = std::chrono::microseconds(100);
// The caller spins for the last pieces of a job as long as this many of its own pieces
// take, within the bounds below: longer means the thread that holds one has lost its
// core, and the caller sleeps instead of holding a core of its own.
constexpr int finish_spin_pieces = 2;
constexpr auto finish_spin_least = std::chrono::microseconds(2);
constexpr auto finish_spin_most = std::chrono::microseconds(200);
// Spin iterations between looks at the clock.
constexpr unsigned spins_per_look = 64;

// The processor's hint that this thread spins, which leaves the core's shared resources
// to the thread beside it; never a system call.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Spins until `done()` holds or `limit` has passed; returns done().
template <typename Done>
bool spin_until(std::chrono::steady_clock::duration limit, const Done& done) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned n = 1;; ++n) {
        if (done()) {
            return true;
        }
        relax();
        if (n % spins_per_look == 0 && std::chrono::steady_clock::now() - start > limit) {
            return done();
        }
    }
}

// Wakes a thread that sleeps on `wakes` under `mutex` for a change made before the call.
// Taking the mutex orders the change against a sleeper about to look at it.  Every waker
// calls this, asleep or not: a flag that told the waker whether to bother would need the
// sleeper's store and the waker's load ordered against each other (a store then a load),
// which an emulator's translation of acquire and release does not always keep (a lost
// wake-up under qemu-user on x86, seen as a hung pool).  Without a sleeper it costs an
// uncontended lock and no system call.
void wake(std::mutex& mutex, std::condition_variable& wakes) {
    { const std::lock_guard lock(mutex); }
    wakes.notify_one();
}

}  // namespace

struct worker_pool::worker {
    std::mutex mutex;
    std::condition_variable wakes;
    std::atomic<bool> offered{false};     // it was offered the latest job
    std::optional<helper_thread> thread;  // last: it stops and is joined first
};

worker_pool::worker_pool(unsigned threads, pool_policy* policy, std::function<bool()> may_start)
    : max_workers_(threads > 1 ? threads - 1 : 0),
      policy_(policy),
      may_start_(std::move(may_start)),
      helpers_offered_(max_workers_) {
    if (policy_ != nullptr) {
        follow(policy_->first_job());
    }
}

worker_pool::~worker_pool() {
    stopping_ = true;
    for (const auto& w : workers_) {
        wake(w->mutex, w->wakes);
    }
    workers_.clear();  // joins every worker
}

void worker_pool::start_workers(std::size_t wanted) {
    wanted = std::min(wanted, max_workers_);
    if (start_failed_ || workers_.size() >= wanted) {
        return;
    }
    workers_.reserve(wanted);
    // No job runs now, so its number stands still: a new worker takes part from the next
    // job on, like the workers already waiting.
    const std::uint32_t current = job_of(claim_.load());
    while (workers_.size() < wanted) {
        auto w = std::make_unique<worker>();
        if (!may_start_ || may_start_()) {
            w->thread = helper_thread::start([this, self = w.get(), current] { work_loop(*self, current); });
        }
        if (!w->thread) {
            // The process is at a limit (threads, address space); asking again at every
            // job would cost a failed start each time and seldom win.
            start_failed_ = true;
            return;
        }
        workers_.push_back(std::move(w));
    }
}

void worker_pool::run(std::size_t count, const std::function<void(std::size_t)>& piece) {
    start_workers(std::min(count > 0 ? count - 1 : 0, helpers_offered_));
    for (std::size_t first = 0; first < count; first += max_job_pieces) {
        run_job(first, std::min(max_job_pieces, count - first), piece);
    }
}

void worker_pool::run_job(std::size_t first, std::size_t count,
                          const std::function<void(std::size_t)>& piece) {
    const std::size_t helpers = std::min({workers_.size(), count - 1, helpers_offered_});
    const clock::time_point started = clock::now();
    if (helpers == 0) {
        for (std::size_t index = 0; index < count; ++index) {
            piece(first + index);
        }
        const clock::time_point ended = clock::now();
        finished({started, ended, count, 1, count, ended - started});
        return;
    }
    piece_ = &piece;
    first_ = first;
    done_.store(0);
    // Who is offered the job is set before the job is published: a worker that sees the
    // new job sees whether it is one of its threads too.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        workers_[i]->offered.store(i < helpers);
    }
    const std::uint32_t job = job_of(claim_.load()) + 1;
    claim_.store(claim_word(job, count, 0));
    for (std::size_t i = 0; i < helpers; ++i) {
        wake(workers_[i]->mutex, workers_[i]->wakes);
    }
    const clock::time_point mine_started = clock::now();
    const std::size_t mine = take_pieces(job);
    const clock::duration my_time = clock::now() - mine_started;
    wait_until_done(count);
    piece_ = nullptr;
    finished({started, clock::now(), count, helpers + 1, mine, my_time});
}

std::size_t worker_pool::take_pieces(std::uint32_t job) {
    std::size_t ran = 0;
    std::uint64_t word = claim_.load();
    while (job_of(word) == job && index_of(word) < count_of(word)) {
        if (!claim_.compare_exchange_weak(word, word + 1)) {
            continue;  // `word` now holds the current claim
        }
        (*piece_)(first_ + index_of(word));
        ++ran;
        if (done_.fetch_add(1) + 1 == count_of(word)) {
            wake(caller_mutex_, caller_wakes_);
        }
        word = claim_.load();
    }
    return ran;
}

void worker_pool::wait_until_done(std::size_t count) {
    const auto finished = [&] { return done_.load() == count; };
    const auto spin =
        std::clamp<clock::duration>(piece_time_ * finish_spin_pieces, finish_spin_least, finish_spin_most);
    if (spin_until(spin, finished)) {
        return;
    }
    std::unique_lock lock(caller_mutex_);
    caller_wakes_.wait(lock, finished);
}

void worker_pool::work_loop(worker& self, std::uint32_t seen) {
    const auto changed = [&] { return stopping_.load() || job_of(claim_.load()) != seen; };
    for (;;) {
        const bool spin = self.offered.load() && spin_between_jobs_.load();
        if (!spin || !spin_until(spin_time, changed)) {
            std::unique_lock lock(self.mutex);
            self.wakes.wait(lock, changed);
        }
        if (stopping_.load()) {
            return;
        }
        // A worker still busy with the last job, or woken spuriously, meets a job it may
        // not have been offered: it takes no piece of it, so that the job runs on the
        // threads its plan gave it.
        seen = job_of(claim_.load());
        if (self.offered.load()) {
            take_pieces(seen);
        }
    }
}

void worker_pool::follow(const pool_plan& plan) {
    helpers_offered_ = std::min(std::max<std::size_t>(plan.threads, 1), max_workers_ + 1) - 1;
    spin_between_jobs_.store(plan.spin_between_jobs);
}

void worker_pool::finished(const pool_job& job) {
    if (job.callers_pieces > 0) {
        piece_time_ = job.callers_time / static_cast<clock::rep>(job.callers_pieces);
    }
    if (policy_ != nullptr) {
        follow(policy_->next_job(job));
    }
}

}  // namespace quorvan
