#include "platform/threads.h"

#include <utility>

namespace quorvan {

helper_thread::helper_thread(running_ptr thread) noexcept : thread_(std::move(thread)) {}

helper_thread::helper_thread(helper_thread&& other) noexcept = default;

helper_thread& helper_thread::operator=(helper_thread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

helper_thread::~helper_thread() {
    join();
}

}  // namespace quorvan
