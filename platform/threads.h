// Helper threads that the program can do without.
//
// Every helper thread exists to go faster; none is needed for the result.  So starting
// one reports failure instead of throwing, and callers carry on with fewer threads, down
// to doing the work on the calling thread (the process may be at its thread limit, or
// out of address space for another stack).
//
// On POSIX a helper starts with every signal blocked: the signals that end a run are
// handled on the main thread alone, which decides when cleanup may happen
// (platform/interrupt.h).  Its stack is sized for what helpers do (system calls and cipher
// kernels with small frames), not the system default of several MiB, so that a run fits
// a tight address-space limit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer grows every frame with its red zones.
inline constexpr std::size_t helper_stack_size = std::size_t{1} << 20;
#else
inline constexpr std::size_t helper_stack_size = std::size_t{128} << 10;
#endif

class helper_thread {
public:
    // Runs `body` on a new thread; nullopt when no thread can be started.  `body` must not
    // throw: nothing on a helper thread could report it.
    static std::optional<helper_thread> start(std::function<void()> body);

    helper_thread(helper_thread&& other) noexcept;
    helper_thread& operator=(helper_thread&& other) noexcept;
    helper_thread(const helper_thread&) = delete;
    helper_thread& operator=(const helper_thread&) = delete;
    // Joins the thread if it was not joined yet.
    ~helper_thread();

    // Waits for the body to return.
    void join();

    struct running;  // the system's thread and the body it runs, until joined
    struct running_delete {
        void operator()(running* thread) const noexcept;
    };
    using running_ptr = std::unique_ptr<running, running_delete>;

private:
    explicit helper_thread(running_ptr thread) noexcept;
    running_ptr thread_;  // empty: joined, or moved from
};

}  // namespace quorvan
