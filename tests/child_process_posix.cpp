/*
 * Runs the program under test as a child process on Linux and collects its exit status or signal
 * and its output. The constructor stages standard input in an unlinked file, forks, and lets the
 * child set up its user, call filters, folder and start gate before it execs. Output goes to files
 * rather than pipes, so a child cannot block on a full pipe and the text is read once the run has
 * ended. The methods share one process record, whose ended flag is set as soon as the child is
 * reaped. Helpers around this open FIFOs, hold back children and ignore SIGPIPE.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "platform/descriptors.h"
#include "signal_test_support.h"

namespace quorvan::testing {
namespace {

// Makes the system calls `calls` fail with `error` for this process and what it execs.
// Only raw calls: it runs in a forked child.
template <std::size_t count>
bool fail_calls(const std::array<int, count>& calls, int error) {
    // Load the call number; one comparison per call, each jumping to the failure at the
    // end; allow anything else.
    std::array<sock_filter, count + 3> filter{};
    filter[0] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (std::size_t i = 0; i < count; ++i) {
        // A jump counts from the instruction after it, so the distance shrinks as i grows. With
        // count 3, the comparison at index 1 jumps 3 and the one at index 3 jumps 1; both land on
        // index 5, which is count + 2.
        const auto to_failure = static_cast<unsigned char>(count - i);
        filter[1 + i] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]), to_failure, 0);
    }
    filter[count + 1] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    filter[count + 2] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // The kernel lets a process without privileges install a filter only once no_new_privs is set.
    // Both settings last through exec and cannot be undone, hence the need for a forked child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// The generic call table of newer ports (arm64, riscv64) has only the *at forms.
#ifdef __NR_link
constexpr std::array<int, 2> link_calls = {__NR_link, __NR_linkat};
#else
constexpr std::array<int, 1> link_calls = {__NR_linkat};
#endif
#ifdef __NR_rename
constexpr std::array<int, 3> rename_calls = {__NR_rename, __NR_renameat, __NR_renameat2};
#else
constexpr std::array<int, 2> rename_calls = {__NR_renameat, __NR_renameat2};
#endif
// The one rename call that takes flags; plain rename and renameat keep working.
constexpr std::array<int, 1> flagged_rename_calls = {__NR_renameat2};
constexpr std::array<int, 2> force_calls = {__NR_fsync, __NR_fdatasync};
// Leaves fdatasync working, unlike force_calls.
constexpr std::array<int, 1> folder_force_calls = {__NR_fsync};
#ifdef __NR_chmod
constexpr std::array<int, 3> mode_calls = {__NR_chmod, __NR_fchmod, __NR_fchmodat};
#else
constexpr std::array<int, 2> mode_calls = {__NR_fchmod, __NR_fchmodat};
#endif

// An unlinked temporary file that only its descriptor reaches; not inherited by exec.
int anonymous_file() {
    char path[] = "/tmp/quorvan-child-XXXXXX";
    // mkostemp writes the chosen name over the X's, so path must be a writable array.
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("mkostemp failed");
    }
    unlink(path);
    return fd;
}

// A copy of the binary that any user can run, made once for the test process and removed
// at its exit.  The build tree may sit in a home that only its owner can enter (root's is
// 0700), so a child that drops to another user cannot exec the binary where it was built.
class binary_for_any_user {
public:
    binary_for_any_user() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvan-binary-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        path_ = (dir_ / "quorvan").string();
        namespace fs = std::filesystem;
        fs::copy_file(QUORVAN_BINARY, path_);
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // mkdtemp makes the folder 0700; with 0711 other users can reach the binary by its path
        // but cannot list the folder.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    ~binary_for_any_user() {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    binary_for_any_user(const binary_for_any_user&) = delete;
    binary_for_any_user& operator=(const binary_for_any_user&) = delete;
    const std::string& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::string path_;
};

const std::string& binary_path_for_any_user() {
    // Built on the first call only, so runs that never switch user make no copy. A forked child
    // leaves by exec or _exit, which skip static destructors, so it does not remove the copy.
    static const binary_for_any_user copy;
    return copy.path();
}

std::string read_all_from_start(int fd) {
    std::string text;
    char buffer[4096];
    // The child writes through the same open file description, so the offset stands where its
    // output ended. Rewinding also lets a second call return the whole text again.
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

// Tries the filter in a throwaway child, since a filter installed here would stay on the test
// process for good. A child that could not install it exits with 1, which gives false.
bool system_calls_can_be_made_to_fail() {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Without the filter a missing source gives ENOENT, with it EPERM.
        const bool refused =
            fail_calls(link_calls, EPERM) &&
            linkat(AT_FDCWD, "/proc/self/no such file", AT_FDCWD, "/proc/self/nor this", 0) != 0 &&
            errno == EPERM;
        _exit(refused ? 0 : 1);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

std::vector<char*> quorvan_argv(std::vector<std::string>& storage, const std::vector<std::string>& args) {
    return quorvan_argv(storage, args, QUORVAN_BINARY);
}

// The returned pointers lead into the strings of storage, so storage must outlive them and must
// not grow or be reordered while they are in use.
std::vector<char*> quorvan_argv(std::vector<std::string>& storage, const std::vector<std::string>& args,
                                const std::string& binary) {
    // No comma follows the macro, so a launcher has to bring its own after each word.
    storage = {QUORVAN_BINARY_LAUNCHER binary};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& a : storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

struct start_gate::holder {
    int fds[2] = {-1, -1};  // a child waits to read fds[0]; fds[1] is -1 once open
};

start_gate::start_gate() : holder_(std::make_unique<holder>()) {
    if (pipe2(holder_->fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
}

start_gate::~start_gate() {
    // Opening first releases children still waiting, which would otherwise block on a gate nobody
    // can open.
    open();
    close(holder_->fds[0]);
}

void start_gate::open() {
    // The check makes a second call harmless: the descriptor number may belong to another file by
    // then.
    if (holder_->fds[1] >= 0) {
        close(holder_->fds[1]);  // every waiting child reads the end of the pipe and goes
        holder_->fds[1] = -1;
    }
}

struct quorvan_child::process {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    // Once true, the pid has been given back to the kernel and may name another process, so it
    // must not be signalled or waited for.
    bool ended = false;
    run_result result;

    // Takes a status from waitpid, which hands it out only once. Just one of status and signal is
    // set; the other keeps its initial value.
    void reap(int wstatus) {
        ended = true;
        if (WIFEXITED(wstatus)) {
            result.status = WEXITSTATUS(wstatus);
        } else if (WIFSIGNALED(wstatus)) {
            result.signal = WTERMSIG(wstatus);
        }
    }
};

quorvan_child::quorvan_child(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             const std::string& input, const child_options& options)
    : process_(std::make_unique<process>()) {
    const int in_fd = anonymous_file();
    if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        throw std::runtime_error("cannot stage standard input");
    }
    // The child shares this offset; without the rewind it would start at the end and read no
    // input.
    lseek(in_fd, 0, SEEK_SET);
    process_->out_fd = anonymous_file();
    process_->err_fd = anonymous_file();

    std::vector<std::string> argv_storage;
    std::vector<char*> argv = options.user ? quorvan_argv(argv_storage, args, binary_path_for_any_user())
                                           : quorvan_argv(argv_storage, args);
    // Inserting in front moves the strings, and short ones keep their characters inside the
    // object, so every pointer is collected again. With under {"a", "b"}, argv starts a, b, and
    // then any launcher and the binary; execv then runs "a".
    if (!options.under.empty()) {
        argv_storage.insert(argv_storage.begin(), options.under.begin(), options.under.end());
        argv.clear();
        for (auto& a : argv_storage) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
    }

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive exec while
        // the originals close.
        dup2(in_fd, 0);
        dup2(process_->out_fd, 1);
        dup2(process_->err_fd, 2);
        // An ignored signal stays ignored through exec, whereas a handler would be reset.
        for (const int s : options.ignored_signals) {
            signal(s, SIG_IGN);
        }
        // The groups go first, because after setresuid the process no longer has the right to
        // change them. Setting the real, effective and saved ids together leaves no way back.
        if (options.user && (setgroups(0, nullptr) != 0 ||
                             setresgid(options.user->group, options.user->group, options.user->group) != 0 ||
                             setresuid(options.user->user, options.user->user, options.user->user) != 0)) {
            // Setup failures reach wait() as ordinary exit statuses: 125 for the user, 124 for a
            // filter, 126 for the folder and 127 for exec.
            _exit(125);
        }
        if (options.no_hard_links && !fail_calls(link_calls, EPERM)) {
            _exit(124);
        }
        if (options.failing_renames && !fail_calls(rename_calls, EBUSY)) {
            _exit(124);
        }
        // Filters add up, and among equal actions the one installed last decides. With
        // failing_renames also set, renameat2 gives EINVAL while rename gives EBUSY, so this must
        // stay after that step.
        if (options.no_flagged_renames && !fail_calls(flagged_rename_calls, EINVAL)) {
            _exit(124);
        }
        if (options.failing_forces && !fail_calls(force_calls, EIO)) {
            _exit(124);
        }
        if (options.failing_folder_forces && !fail_calls(folder_force_calls, EIO)) {
            _exit(124);
        }
        if (options.refused_mode_changes && !fail_calls(mode_calls, EPERM)) {
            _exit(124);
        }
        // Done after the change of user, so that user needs access to the folder.
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        if (options.gate != nullptr) {
            // This child's copy of the write end would keep the gate shut for ever.
            // Nothing else of the test's runs in the child, so only raw calls follow.
            char byte = 0;
            const int* gate = options.gate->held().fds;
            ::close(gate[1]);
            // Nothing is ever written to the pipe: read blocks until the last write end closes,
            // then returns 0.
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        // Runs under the filters and the new user, and after the gate has opened.
        if (options.before_exec) {
            options.before_exec();
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    process_->pid = pid;
    close(in_fd);
}

quorvan_child::~quorvan_child() {
    if (running()) {
        kill(process_->pid, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        wait();
    }
    close(process_->out_fd);
    close(process_->err_fd);
}

bool quorvan_child::running() {
    if (process_->ended) {
        return false;
    }
    int wstatus = 0;
    // WNOHANG returns 0 while the child runs. A child found ended is reaped here, so its status is
    // stored for a later wait().
    if (waitpid(process_->pid, &wstatus, WNOHANG) == process_->pid) {
        process_->reap(wstatus);
    }
    return !process_->ended;
}

void quorvan_child::send(int signal_number) {
    // Does nothing after the child was reaped. One that has ended but is not yet reaped still
    // accepts the signal, so that race does not throw.
    if (!process_->ended && kill(process_->pid, signal_number) != 0) {
        throw std::runtime_error("cannot send " + signal_label(signal_number) +
                                 " to the run: " + std::strerror(errno));
    }
}

void quorvan_child::kill_outright() {
    send(SIGKILL);
}

int quorvan_child::pid() const {
    return process_->pid;
}

// May be called again: the status is kept and the output is read anew from its files.
run_result quorvan_child::wait() {
    if (!process_->ended) {
        int wstatus = 0;
        while (waitpid(process_->pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        process_->reap(wstatus);
    }
    process_->result.out = read_all_from_start(process_->out_fd);
    process_->result.err = read_all_from_start(process_->err_fd);
    return process_->result;
}

std::optional<std::string> descriptors_hidden(int pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const int dir = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return "cannot see the run's descriptors (" + fds + ": " + std::strerror(errno) +
               "): the program is not dumpable, so only root may";
    }
    ::close(dir);
    return std::nullopt;
}

// Returns -1 when wait_for ends before a reader has opened the FIFO. The caller owns the
// descriptor.
int open_fifo_for_writing(const std::filesystem::path& fifo, quorvan_child& child) {
    int fd = -1;
    // Without a reader a non-blocking open fails with ENXIO instead of waiting.
    wait_for(
        [&] {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        child);
    if (fd >= 0) {
        // Only the open had to be non-blocking; later writes should wait when the FIFO is full.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

bool write_all_to(int fd, const bytes& data) {
    return native_files::write_fully(fd, data.data(), data.size());
}

// While this lives, writing to a pipe without a reader fails with EPIPE instead of killing the
// test. The setting is process-wide, and children started meanwhile inherit it.
sigpipe_ignored::sigpipe_ignored() : saved_(signal(SIGPIPE, SIG_IGN)) {}

sigpipe_ignored::~sigpipe_ignored() {
    signal(SIGPIPE, saved_);
}

}  // namespace quorvan::testing
