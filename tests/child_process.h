// Runs of the real binary in the background, for tests that act while a run is under
// way: feed or drain its FIFOs, send it a signal, end it outright, or start many runs at
// the same moment.  The header is the same for every system: child_process_posix.cpp
// forks and execs, child_process_win32.cpp uses CreateProcessW with pipes.  What one
// system alone can do is said where it is declared.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace quorvan::testing {

// Holds every child started behind it just before it becomes quorvan, until open():
// then they all start together, which makes them overlap as much as processes can.
class start_gate {
public:
    start_gate();
    ~start_gate();
    start_gate(const start_gate&) = delete;
    start_gate& operator=(const start_gate&) = delete;
    void open();

    // How the system holds the children: a pipe that they read on POSIX, their first
    // threads suspended on Windows.
    struct holder;
    holder& held() const { return *holder_; }

private:
    std::unique_ptr<holder> holder_;
};

// The user a test runs the binary as, when it is root: any user but root and the one
// that owns the test's files (root bypasses the permissions some tests are about).
inline constexpr unsigned unprivileged_user = 65534;   // nobody
inline constexpr unsigned unprivileged_group = 65534;  // nogroup

// POSIX only, as every option below but the gate.
struct account {
    unsigned user;
    unsigned group;
};
inline constexpr account unprivileged_account{unprivileged_user, unprivileged_group};

struct child_options {
    const start_gate* gate = nullptr;
    std::vector<int> ignored_signals{};  // set to SIG_IGN in the child, as nohup does
    // Run as this user and group instead (the test must be root), from a copy of the
    // binary that any user can reach.
    std::optional<account> user{};
    // link() and linkat() fail with EPERM in the child, as on a file system without hard
    // links (vfat, some network file systems).  Needs system_calls_can_be_made_to_fail().
    bool no_hard_links = false;
    // rename(), renameat() and renameat2() fail with EBUSY in the child, as for a name that
    // is a mount point (a file bind-mounted onto itself).  Needs the same.
    bool failing_renames = false;
    // renameat2() alone fails with EINVAL in the child, as on a file system whose renames
    // take no flags (RENAME_NOREPLACE).  Needs the same.
    bool no_flagged_renames = false;
    // fsync() and fdatasync() fail with EIO in the child, as when the disk cannot write
    // what the page cache holds.  Needs the same.
    bool failing_forces = false;
    // fsync() alone fails with EIO in the child, fdatasync() succeeds: the program forces a
    // file's data with fdatasync and a folder, whose entries are its metadata, with fsync,
    // so only the forces of folders fail.  Needs the same.
    bool failing_folder_forces = false;
    // chmod(), fchmod() and fchmodat() fail with EPERM in the child: a file that the run
    // must make owner-only has to be so from its creation, with no later change of mode
    // that leaves a window.  Needs the same.
    bool refused_mode_changes = false;
    // The command the binary runs under, its path first (a debugger: "gdb", "-batch", "-ex",
    // "run", "--args"); empty: none.  Its own output is captured with the program's.
    std::vector<std::string> under{};
    // Runs in the child last, just before the exec, once the standard descriptors, the
    // signals and the directory are set: resource limits, other standard descriptors.
    // Only raw system calls belong here (the child of a forked test); it calls _exit(124)
    // when a step it cannot do without fails.
    std::function<void()> before_exec{};
};

// Whether a child can be given `no_hard_links`, `failing_renames`, `no_flagged_renames`
// `failing_forces`, `failing_folder_forces` or `refused_mode_changes`: the filter is a seccomp one, which
// some systems refuse (qemu-user does for the program it emulates).
bool system_calls_can_be_made_to_fail();

// The argument vector that execs the binary, or a copy of it at `binary`, with `args`
// (through the emulator first, in a cross build): it points into `storage`, which must
// outlive it.  POSIX only.
std::vector<char*> quorvan_argv(std::vector<std::string>& storage, const std::vector<std::string>& args);
std::vector<char*> quorvan_argv(std::vector<std::string>& storage, const std::vector<std::string>& args,
                                const std::string& binary);

class quorvan_child {
public:
    // Starts quorvan with `args` in `cwd`, `input` on its standard input (then its end).
    quorvan_child(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  const std::string& input, const child_options& options = {});
    // A child still running is killed: a failed test leaves nothing behind.
    ~quorvan_child();
    quorvan_child(const quorvan_child&) = delete;
    quorvan_child& operator=(const quorvan_child&) = delete;

    bool running();
    // POSIX only: sends the signal to a run not yet reaped.  A signal that cannot be sent
    // throws, naming it: the test fails at once instead of waiting for an end that never
    // comes.
    void send(int signal_number);
    // Ends the run at once, giving it no chance to clean up: SIGKILL, TerminateProcess
    // (as Task Manager does).  Throws when it cannot.
    void kill_outright();
    int pid() const;
    // Windows only: the process handle that CreateProcessW gave, with every right: taken
    // before the run set its own DACL, which no later opening gets past.
    void* handle() const;
    // Waits for the end and returns what the run printed and how it ended.
    run_result wait();

    struct process;  // the system's handles of the run and of its captured output

private:
    std::unique_ptr<process> process_;
};

// Polls `condition` until it holds; false when `child` ends first or `timeout` passes.
bool wait_for(const std::function<bool()>& condition, quorvan_child& child,
              std::chrono::seconds timeout = std::chrono::seconds(60));

// The size of a file, or -1 when there is none.
long long file_size_or_missing(const std::filesystem::path& path);

// POSIX only, the three below.
// Why this test cannot see the open descriptors of run `pid` (/proc/PID/fd), or nullopt
// when it can: the program makes itself non-dumpable, which leaves them to root.
std::optional<std::string> descriptors_hidden(int pid);

// Opens a FIFO for writing once its reader has opened it (without blocking if it never
// does); -1 when `child` ends first.
int open_fifo_for_writing(const std::filesystem::path& fifo, quorvan_child& child);

// Writes all of `data` to `fd`; false on failure (the test ignores SIGPIPE meanwhile).
bool write_all_to(int fd, const bytes& data);

// POSIX only: makes SIGPIPE an error return for this process while alive, so that a reader that
// died shows as a failed write instead of killing the test.
class sigpipe_ignored {
public:
    sigpipe_ignored();
    ~sigpipe_ignored();
    sigpipe_ignored(const sigpipe_ignored&) = delete;
    sigpipe_ignored& operator=(const sigpipe_ignored&) = delete;

private:
    void (*saved_)(int);
};

}  // namespace quorvan::testing
