#include "platform/threads.h"

#include <pthread.h>
#include <signal.h>

#include <new>
#include <utility>

namespace quorvan {

struct helper_thread::running {
    pthread_t id{};
    std::function<void()> body;
};

void helper_thread::running_delete::operator()(running* thread) const noexcept {
    delete thread;
}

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
    running_ptr thread(new (std::nothrow) running{{}, std::move(body)});
    if (!thread) {
        return std::nullopt;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return std::nullopt;
    }
    int result = pthread_attr_setstacksize(&attr, helper_stack_size);
    if (result == 0) {
        const all_signals_blocked blocked;
        result = pthread_create(&thread->id, &attr, run_body, &thread->body);
    }
    pthread_attr_destroy(&attr);
    if (result != 0) {
        return std::nullopt;
    }
    return helper_thread(std::move(thread));
}

void helper_thread::join() {
    if (thread_) {
        pthread_join(thread_->id, nullptr);
        thread_.reset();
    }
}

}  // namespace quorvan
