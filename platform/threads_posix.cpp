#include "platform/threads.h"

#include <signal.h>
#include <sys/resource.h>

#include <new>
#include <utility>

namespace quorvan {
namespace {

void* run_body(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
}

// Blocks every signal on the calling thread while it lives, so that a thread started
// meanwhile inherits the full mask; the caller's own mask comes back afterwards.
class all_signals_blocked {
public:
    all_signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~all_signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    all_signals_blocked(const all_signals_blocked&) = delete;
    all_signals_blocked& operator=(const all_signals_blocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace

std::optional<helper_thread> helper_thread::start(std::function<void()> body) {
    std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
    if (!owned) {
        return std::nullopt;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return std::nullopt;
    }
    pthread_t id{};
    int result = pthread_attr_setstacksize(&attr, helper_stack_size);
    if (result == 0) {
        const all_signals_blocked blocked;
        result = pthread_create(&id, &attr, run_body, owned.get());
    }
    pthread_attr_destroy(&attr);
    if (result != 0) {
        return std::nullopt;
    }
    return helper_thread(id, std::move(owned));
}

helper_thread::helper_thread(pthread_t id, std::unique_ptr<std::function<void()>> body) noexcept
    : id_(id), joinable_(true), body_(std::move(body)) {}

helper_thread::helper_thread(helper_thread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)), body_(std::move(other.body_)) {}

helper_thread& helper_thread::operator=(helper_thread&& other) noexcept {
    if (this != &other) {
        join();
        id_ = other.id_;
        joinable_ = std::exchange(other.joinable_, false);
        body_ = std::move(other.body_);
    }
    return *this;
}

helper_thread::~helper_thread() {
    join();
}

void helper_thread::join() {
    if (joinable_) {
        pthread_join(id_, nullptr);
        joinable_ = false;
    }
    body_.reset();
}

std::optional<long> waits_of_this_thread() {
#if defined(RUSAGE_THREAD)
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        return usage.ru_nvcsw;
    }
#endif
    return std::nullopt;
}

}  // namespace quorvan
