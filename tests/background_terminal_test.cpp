// A run that a signal ends while it is in the background of its terminal, as after ^Z and
// "bg" in a shell: its cleanup puts the terminal mode back and the run dies of the signal,
// rather than stopping on SIGTTOU in the middle of the cleanup.
//
// A helper process stands for the shell: it leads a session on a pseudo-terminal, starts
// the program in a process group of its own in the foreground, and when the test asks,
// takes the foreground back.  It reports the program's pid, then how the program ended
// (or that it stopped).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "signal_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

constexpr int wait_ms = 10000;

// Reads exactly `size` bytes within the time left; false on timeout or end.
bool read_within(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) != 1) {
            return false;
        }
        const ssize_t n = read(fd, bytes + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Collects terminal output until `text` has appeared; false on timeout.
bool read_until(int master, const std::string& text, std::string& output) {
    while (output.find(text) == std::string::npos) {
        char chunk[256];
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) != 1) {
            return false;
        }
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        output.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// The helper's part, in the forked child: raw calls only, reports on `report`.
[[noreturn]] void act_as_shell(int slave, int command, int report, std::vector<char*>& argv) {
    // A shell takes the terminal back from a background job without stopping itself.
    signal(SIGTTOU, SIG_IGN);
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
        _exit(120);
    }
    const pid_t program = fork();
    if (program == 0) {
        setpgid(0, 0);
        if (tcsetpgrp(slave, getpid()) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
            dup2(slave, 2) < 0) {
            _exit(121);
        }
        signal(SIGTTOU, SIG_DFL);
        no_core_files();
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(program, program);
    char go = 0;
    if (program < 0 || write(report, &program, sizeof program) != sizeof program ||
        read(command, &go, 1) != 1 || tcsetpgrp(slave, getpgrp()) != 0 || write(report, &go, 1) != 1) {
        _exit(122);
    }
    int status = 0;
    while (waitpid(program, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (write(report, &status, sizeof status) != sizeof status) {
        _exit(123);
    }
    if (WIFSTOPPED(status)) {
        kill(program, SIGKILL);
        waitpid(program, &status, 0);
    }
    _exit(0);
}

TEST(BackgroundTerminal, ASignalInTheBackgroundRestoresTheModeAndEndsTheRun) {
    scratch_dir dir;
    write_file(dir / "in", text_bytes("background key test\n"));
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int command[2];
    int report[2];
    ASSERT_EQ(pipe2(command, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    std::vector<std::string> storage;
    std::vector<char*> argv = quorvan_argv(storage, {"-c", "in", "out"});
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        close(master);
        if (chdir(dir.path().c_str()) != 0) {
            _exit(126);
        }
        act_as_shell(slave, command[0], report[1], argv);
    }
    close(command[0]);
    close(report[1]);

    pid_t program = -1;
    std::string output;
    ASSERT_TRUE(read_within(report[0], &program, sizeof program));
    EXPECT_TRUE(read_until(master, "Enter a key : ", output)) << output;
    termios mode{};
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    EXPECT_EQ(mode.c_lflag & ECHO, 0U) << "echo still on at the prompt";
    // Moved to the background only once it waits in its read: a read begun in the
    // background would stop it on SIGTTIN before the test has begun.
    for (int tries = 0; !asleep(program) && tries < wait_ms; ++tries) {
        usleep(1000);
    }

    const char go = 1;
    char moved = 0;
    ASSERT_EQ(write(command[1], &go, 1), 1);
    ASSERT_TRUE(read_within(report[0], &moved, 1)) << "the helper did not take the foreground";
    ASSERT_EQ(kill(program, SIGTERM), 0);
    int status = 0;
    const bool ended = read_within(report[0], &status, sizeof status);

    int shell_status = 0;
    if (!ended) {
        kill(program, SIGKILL);
    }
    waitpid(shell, &shell_status, 0);
    ASSERT_TRUE(ended) << "no word on how the program ended";
    EXPECT_FALSE(WIFSTOPPED(status)) << "stopped by signal " << WSTOPSIG(status) << " during its cleanup";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0U) << "the terminal mode was not restored";
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    close(command[1]);
    close(report[0]);
    close(master);
    close(slave);
}

}  // namespace
}  // namespace quorvan::testing
