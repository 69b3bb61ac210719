#include "cipher/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvan {
namespace {

// Long enough to bridge the gap between the threads finishing one call and the next
// call of a stream of chunks (the pieces keep it to about one small piece), short
// enough that an idle pool costs nothing noticeable.
constexpr auto spin_time = std::chrono::microseconds(200);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// How long a spin only pauses before it also offers the core to other threads.
constexpr auto pure_spin_time = std::chrono::microseconds(10);

// Spins until `done()` holds or spin_time has passed; returns done().  After a short
// pure spin it yields between looks: a thread of the same job that lost its core to
// another process may then get this one, instead of everyone waiting on it.
template <typename Done>
bool spin_until(const Done& done) {
    const auto start = std::chrono::steady_clock::now();
    bool yielding = false;
    for (unsigned n = 1;; ++n) {
        if (done()) {
            return true;
        }
        if (yielding) {
            std::this_thread::yield();
        } else {
            relax();
        }
        if (n % 64 == 0 || yielding) {
            const auto spent = std::chrono::steady_clock::now() - start;
            if (spent > spin_time) {
                return done();
            }
            yielding = spent > pure_spin_time;
        }
    }
}

}  // namespace

unsigned usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

worker_pool::worker_pool(unsigned threads, thread_starter start)
    : max_workers_(threads > 1 ? threads - 1 : 0), start_(std::move(start)) {}

worker_pool::~worker_pool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    start_job_.notify_all();
    workers_.clear();  // joins every worker
}

void worker_pool::start_workers(std::size_t wanted) {
    wanted = std::min(wanted, max_workers_);
    if (start_failed_ || workers_.size() >= wanted) {
        return;
    }
    workers_.reserve(wanted);
    // No job runs now, so the generation stands still: a new worker takes part from the
    // next job on, like the workers already waiting.
    const unsigned long seen = generation_.load();
    while (workers_.size() < wanted) {
        std::optional<helper_thread> worker = start_([this, seen] { work_loop(seen); });
        if (!worker) {
            // The process is at a limit (threads, address space); asking again at every
            // job would cost a failed start each time and seldom win.
            start_failed_ = true;
            return;
        }
        workers_.push_back(std::move(*worker));
    }
}

void worker_pool::run(std::size_t count, const std::function<void(std::size_t)>& piece) {
    start_workers(count > 0 ? count - 1 : 0);
    if (workers_.empty()) {
        for (std::size_t index = 0; index < count; ++index) {
            piece(index);
        }
        return;
    }
    piece_ = &piece;
    count_ = count;
    next_.store(0);
    busy_.store(static_cast<unsigned>(workers_.size()));
    {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1);
    }
    start_job_.notify_all();
    take_pieces();
    if (!spin_until([this] { return busy_.load() == 0; })) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return busy_.load() == 0; });
    }
    piece_ = nullptr;
}

void worker_pool::take_pieces() {
    for (std::size_t index = next_.fetch_add(1); index < count_; index = next_.fetch_add(1)) {
        (*piece_)(index);
    }
}

bool worker_pool::wait_for_job(unsigned long seen) {
    const auto changed = [&] { return stopping_.load() || generation_.load() != seen; };
    if (!spin_until(changed)) {
        std::unique_lock lock(mutex_);
        start_job_.wait(lock, changed);
    }
    return !stopping_.load();
}

void worker_pool::work_loop(unsigned long seen) {
    while (wait_for_job(seen)) {
        seen = generation_.load();
        take_pieces();
        if (busy_.fetch_sub(1) == 1) {
            // The last one out; the lock orders this against a caller about to sleep.
            std::lock_guard lock(mutex_);
            finished_.notify_one();
        }
    }
}

}  // namespace quorvan
