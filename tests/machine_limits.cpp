#include "machine_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "memory_scan.h"
#include "signal_test_support.h"

namespace quorvan::testing {
namespace {

// Runs `body` in a forked child and returns the status it exits with.  The test process
// may have threads of its own, so `body` makes raw calls only.
template <typename Body>
int exit_status_of(Body body) {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        _exit(body());
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    if (!WIFEXITED(wstatus)) {
        throw std::runtime_error("a probe of the machine's limits died");
    }
    return WEXITSTATUS(wstatus);
}

// The entries of /proc/self/task, one per thread, read with raw calls.
int threads_of_this_process() {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int threads = 0;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            threads += entry->d_name[0] == '.' ? 0 : 1;
            at += entry->d_reclen;
        }
    }
    close(fd);
    return threads;
}

}  // namespace

bool address_space_limit_binds() {
    // Any mapping larger than the whole limit must be refused where the limit holds.
    constexpr std::size_t limit = std::size_t{1} << 30;
    return exit_status_of([] {
               const rlimit capped{limit, limit};
               if (setrlimit(RLIMIT_AS, &capped) != 0) {
                   return 2;
               }
               void* p = mmap(nullptr, 2 * limit, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
               return p == MAP_FAILED ? 0 : 1;
           }) == 0;
}

rlim_t tasks_of_a_single_threaded_process() {
    // A forked child runs the forking thread alone, and whatever an emulator adds.
    const int threads = exit_status_of([] { return threads_of_this_process(); });
    if (threads < 1) {
        throw std::runtime_error("cannot count the threads in /proc/self/task");
    }
    return static_cast<rlim_t>(threads);
}

bool signal_can_be_sent(int signal_number) {
    // A child that has ended but is not yet reaped takes any signal and does nothing
    // with it, so the probe sends nothing anywhere.
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        _exit(0);
    }
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    const bool sent = kill(pid, signal_number) == 0;
    waitpid(pid, nullptr, 0);
    return sent;
}

std::vector<int> sendable_signals(const std::vector<int>& signals, std::string& left_out) {
    std::vector<int> sendable;
    for (const int s : signals) {
        if (signal_can_be_sent(s)) {
            sendable.push_back(s);
        } else {
            left_out += (left_out.empty() ? "" : ", ") + signal_label(s);
        }
    }
    return sendable;
}

std::string what_dying_of_prints(int signal_number) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(err[1], 2);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(signal_number, SIG_DFL);
        sigset_t only{};
        sigemptyset(&only);
        sigaddset(&only, signal_number);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal_number);
        _exit(0);
    }
    close(err[1]);
    waitpid(pid, nullptr, 0);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    return text;
}

bool dump_advice_holds() {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        return false;
    }
    const bool marked = madvise(probe, page, MADV_DONTDUMP) == 0 &&
                        mapping_flags(0, reinterpret_cast<std::uintptr_t>(probe)).count("dd") == 1;
    munmap(probe, page);
    return marked;
}

}  // namespace quorvan::testing
