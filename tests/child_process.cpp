// What the child-process harness does the same way on every system.
#include "child_process.h"

#include <system_error>
#include <thread>

namespace quorvan::testing {

bool wait_for(const std::function<bool()>& condition, quorvan_child& child, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (!child.running() || std::chrono::steady_clock::now() > deadline) {
            // The condition may have come true between the loop's test and the child's end or the
            // deadline, so it gets one last look.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

long long file_size_or_missing(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // Any error gives -1, not just a missing file; an empty file gives 0.
    return error ? -1 : static_cast<long long>(size);
}

run_result run_quorvan(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::string& input) {
    // The temporary child lives until the full expression ends, so its destructor runs only after
    // wait() has returned.
    return quorvan_child(args, cwd, input).wait();
}

}  // namespace quorvan::testing
