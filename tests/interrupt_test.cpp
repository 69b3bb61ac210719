// platform/interrupt.h inside one process: a forked child of the test registers a file for
// removal, receives a signal, tells the test over a pipe what it saw, and dies of it.
#include "platform/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "machine_limits.h"
#include "signal_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

// A signal that comes while a deferred step registers a file is held until the step
// ends, and then removes the file and ends the process: the step is never cut, and the
// cleanup is not lost either.  Every handled signal is held, not only some of them.
TEST(InterruptsDeferred, ASignalDuringTheStepWaitsForItsEndAndThenCleansUp) {
    std::string left_out;
    for (const int signal_number : sendable_signals(ending_signals(), left_out)) {
        const std::string what = signal_label(signal_number);
        scratch_dir dir;
        const fs::path partial = dir / "partial";
        write_file(partial, text_bytes("half written"));
        struct stat st {};
        ASSERT_EQ(stat(partial.c_str(), &st), 0);
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            no_core_files();
            close(report[0]);
            // Registered inside the step and kept after it, as an output claims its file.
            std::optional<interrupt_removal> removal;
            {
                const interrupts_deferred step;
                removal.emplace(partial.string(), st.st_dev, st.st_ino);
                raise(signal_number);
                const char seen = access(partial.c_str(), F_OK) == 0 ? 'y' : 'n';
                if (write(report[1], &seen, 1) != 1) {
                    _exit(3);
                }
            }
            _exit(2);  // the held signal did not end the process when the step ended
        }
        close(report[1]);
        char seen = 0;
        while (read(report[0], &seen, 1) < 0 && errno == EINTR) {
        }
        close(report[0]);
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid) << what;
        EXPECT_EQ(seen, 'y') << what << ": the signal cut the step";
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal_number)
            << what << ": ended with status " << wstatus;
        EXPECT_FALSE(fs::exists(partial)) << what;
    }
    if (!left_out.empty()) {
        GTEST_SKIP() << "cannot send " << left_out
                     << " here (an emulator keeps them); the others were raised";
    }
}

}  // namespace
}  // namespace quorvan::testing
