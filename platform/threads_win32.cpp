#include "platform/threads.h"

#include <process.h>
#include <windows.h>

#include <cstdint>
#include <new>
#include <utility>

namespace quorvan {

struct helper_thread::running {
    HANDLE handle = nullptr;
    std::function<void()> body;
};

void helper_thread::running_delete::operator()(running* thread) const noexcept {
    delete thread;
}

namespace {

unsigned __stdcall run_body(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return 0;
}

}  // namespace

std::optional<helper_thread> helper_thread::start(std::function<void()> body) {
    running_ptr thread(new (std::nothrow) running{nullptr, std::move(body)});
    if (!thread) {
        return std::nullopt;
    }
    // Through the C runtime, which sets up its own state for the thread; the stack is
    // reserved at helper_stack_size, not at the executable's default.
    const std::uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(helper_stack_size), run_body,
                                                 &thread->body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        return std::nullopt;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    return helper_thread(std::move(thread));
}

void helper_thread::join() {
    if (thread_) {
        WaitForSingleObject(thread_->handle, INFINITE);
        CloseHandle(thread_->handle);
        thread_.reset();
    }
}

}  // namespace quorvan
