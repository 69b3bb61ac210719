// The pipeline where threads or memory run short, and the signal masks of its helper
// threads in a running quorvan.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "child_process.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt_test_support.h"
#include "machine_limits.h"
#include "pipeline_test_support.h"
#include "platform/cores.h"
#include "platform/threads.h"

namespace quorvan::testing {
namespace {

// Runs `body` in a forked child of this (single-threaded) test process and returns the
// status it exits with, or -1 when it did not exit.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipeline result as an exit status.
constexpr int read_failed_code = 1;
constexpr int no_memory_code = 2;
constexpr int write_failed_code = 10;  // plus the index of the failed sink
constexpr int setup_failed_code = 100;
int result_code(const pipeline_result& r) {
    switch (r.status) {
        case transfer_status::ok:
            return 0;
        case transfer_status::read_failed:
            return read_failed_code;
        case transfer_status::write_failed:
            return write_failed_code + static_cast<int>(r.failed_sink);
        case transfer_status::no_memory:
            return no_memory_code;
    }
    return setup_failed_code;
}

// A user id that no process has, so that a limit on the processes of a user counts one
// child alone (nobody may be running other processes meanwhile).
uid_t user_of_its_own() {
    return static_cast<uid_t>(2'000'000'000U + static_cast<unsigned>(getpid()));
}

// With room for only some helpers, or none, the calling thread takes over the work of
// the others: no reader, one writer, two, all three, and then everything on helpers.
TEST(PipelineLimits, HelpersThatCannotStartLeaveTheirWorkToTheCallingThread) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a limit on threads binds only a user other than root, and switching needs root";
    }
    scratch_dir dir;
    const bytes data = random_bytes(3 * pipeline_chunk_size + 45, 61);
    write_file(dir / "in", data);
    const uid_t user = user_of_its_own();
    for (const rlim_t tasks : {1, 2, 3, 4, 5}) {
        auto in = input_file::open((dir / "in").string());
        ASSERT_TRUE(in);
        sink_files out(dir, {unlimited, pipeline_chunk_size + 3, 2 * pipeline_chunk_size + 1});
        const int code = in_child([&] {
            const rlimit limit{tasks, tasks};
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                setresuid(user, user, user) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0) {
                return setup_failed_code;
            }
            if (tasks == 1 && helper_thread::start([] {})) {
                return setup_failed_code;  // the limit is not in force
            }
            return result_code(run_blocks(*in, out, pipeline_threads::helpers));
        });
        EXPECT_EQ(code, 0) << tasks << " tasks";
        out.commit();
        out.expect_prefixes(block_stream(data), std::to_string(tasks) + " tasks");
    }
}

std::uint64_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::stoull(line.substr(7)) << 10;
        }
    }
    return 0;
}

// Without room for the buffers of helpers, fewer buffers and then smaller ones do the
// work on the calling thread; with no room at all the run says so and writes nothing.
TEST(PipelineLimits, WithoutRoomForFullBuffersSmallerOnesDoTheWork) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the process where an allocation would fail";
#endif
    if (!address_space_limit_binds()) {
        GTEST_SKIP() << "an address-space limit does not bind a process here (an emulator keeps it off)";
    }
    scratch_dir dir;
    const bytes data = random_bytes(2 * pipeline_chunk_size + 45, 62);
    write_file(dir / "in", data);
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    struct room_case {
        std::uint64_t headroom;
        int code;
    };
    for (const room_case c : {room_case{0, no_memory_code}, room_case{mib, 0}, room_case{9 * mib, 0},
                              room_case{17 * mib, 0}, room_case{48 * mib, 0}}) {
        auto in = input_file::open((dir / "in").string());
        ASSERT_TRUE(in);
        sink_files out(dir, {unlimited, pipeline_chunk_size + 3});
        const int code = in_child([&] {
            const rlim_t cap = address_space_in_use() + c.headroom;
            const rlimit limit{cap, cap};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                return setup_failed_code;
            }
            return result_code(run_blocks(*in, out, pipeline_threads::helpers));
        });
        const std::string what = std::to_string(c.headroom >> 10) + " KiB to spare";
        EXPECT_EQ(code, c.code) << what;
        out.commit();
        out.expect_prefixes(c.code == 0 ? block_stream(data) : bytes{}, what);
    }
}

// The signals whose default action ends the process and that arrive from outside it.
constexpr int terminating_signals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE,
                                       SIGALRM,   SIGUSR1, SIGUSR2, SIGIO,     SIGPROF,
                                       SIGVTALRM, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR};

// The blocked-signal mask of every thread of process `pid`, by thread id.
std::map<pid_t, std::uint64_t> blocked_signals(pid_t pid) {
    std::map<pid_t, std::uint64_t> masks;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) {
                masks[std::stoi(task.path().filename().string())] = std::stoull(line.substr(7), nullptr, 16);
            }
        }
    }
    return masks;
}

bool blocks(std::uint64_t mask, int signal_number) {
    return (mask >> (signal_number - 1) & 1) != 0;
}

// The main thread takes SIGINT, SIGTERM and SIGHUP (as it does whenever it waits: it
// holds them back only for short steps, such as starting a thread).
bool main_takes_signals(pid_t pid, const std::map<pid_t, std::uint64_t>& masks) {
    const auto main = masks.find(pid);
    return main != masks.end() && !blocks(main->second, SIGINT) && !blocks(main->second, SIGTERM) &&
           !blocks(main->second, SIGHUP);
}

// Every thread of process `pid` but the main one blocks every terminating signal.
void expect_helpers_block_signals(pid_t pid, const std::map<pid_t, std::uint64_t>& masks,
                                  const std::string& when) {
    for (const auto& [thread, mask] : masks) {
        for (const int s : terminating_signals) {
            if (thread != pid) {
                EXPECT_TRUE(blocks(mask, s)) << when << ": thread " << thread << " takes " << strsignal(s);
            }
        }
    }
}

// In the middle of "-d", reading a FIFO that stays open: first with the pipeline's
// helpers waiting for the first chunk, then with the decryption's threads started on it
// too.  Then the run completes with the right plaintext.
TEST(PipelineLimits, OnlyTheMainThreadOfARunTakesSignals) {
    if (usable_cores() == 1) {
        GTEST_SKIP() << "on one core neither the pipeline nor the decryption starts a helper";
    }
    scratch_dir dir;
    const bytes plain = random_bytes(2 * pipeline_chunk_size, 63);
    reference_cipher cipher;
    const bytes encrypted = cipher.encrypt(plain, block_at(random_bytes(32, 64), 0));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const sigpipe_ignored no_sigpipe;
    quorvan_child child({"-d", "fifo", "out"}, dir.path(), full_key_line);
    const int fifo = open_fifo_for_writing(dir / "fifo", child);
    ASSERT_GE(fifo, 0);
    const auto fed = [&](std::size_t from, std::size_t to) {
        return write_all_to(fifo, bytes(encrypted.begin() + static_cast<std::ptrdiff_t>(from),
                                        encrypted.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    // Waits until the run has more than `threads` threads and its main thread waits.
    std::map<pid_t, std::uint64_t> masks;
    const auto settled_beyond = [&](std::size_t threads) {
        return wait_for(
            [&] {
                masks = blocked_signals(child.pid());
                return masks.size() > threads && main_takes_signals(child.pid(), masks);
            },
            child);
    };
    ASSERT_TRUE(fed(0, 100));
    // At least the main thread, the reader and the writer of temp.bin.
    ASSERT_TRUE(settled_beyond(2));
    expect_helpers_block_signals(child.pid(), masks, "waiting for the first chunk");
    ASSERT_TRUE(fed(100, pipeline_chunk_size + 100));
    ASSERT_TRUE(settled_beyond(masks.size()));
    expect_helpers_block_signals(child.pid(), masks, "decrypting");
    ASSERT_TRUE(fed(pipeline_chunk_size + 100, encrypted.size()));
    close(fifo);
    const run_result r = child.wait();
    expect_run(r, decrypt_banner("fifo") + decrypt_done, 0, "-d from a FIFO");
    EXPECT_TRUE(read_file(dir / "out") == plain);
}

// Sets an environment variable for the children started while it lives.
class environment_setting {
public:
    environment_setting(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        setenv(name, value, 1);
    }
    ~environment_setting() {
        if (saved_) {
            setenv(name_, saved_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    environment_setting(const environment_setting&) = delete;
    environment_setting& operator=(const environment_setting&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// "-c" and "-d" run by a user allowed no process but itself, or one thread more, so that
// the helpers of the pipeline and of the decryption cannot all start: both commands
// still succeed with the right files.
TEST(PipelineLimits, BothCommandsSucceedWithNoThreadToSpare) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a limit on threads binds only a user other than root, and switching needs root";
    }
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer's check at exit needs a thread of its own.
    const environment_setting no_leak_check("ASAN_OPTIONS", "detect_leaks=0");
#endif
    const bytes plain = random_bytes(3 * pipeline_chunk_size + 7, 65);
    const uid_t user = user_of_its_own();
    // The program's own threads are held to `tasks`; an emulator's beside them are not.
    const rlim_t emulator_tasks = tasks_of_a_single_threaded_process() - 1;
    for (const rlim_t tasks : {1, 2}) {
        scratch_dir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // the user writes iv.bin here
        write_file(dir / "plain", plain);
        // The user reads it whatever the umask.
        std::filesystem::permissions(dir / "plain", std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
        child_options limited;
        limited.user = account{user, user};
        limited.before_exec = [limit_tasks = tasks + emulator_tasks] {
            const rlimit limit{limit_tasks, limit_tasks};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
                _exit(124);
            }
        };
        const std::string what = std::to_string(tasks) + " tasks";
        quorvan_child encryption({"-c", "plain", "cipher"}, dir.path(), full_key_line, limited);
        expect_run(encryption.wait(), encrypt_banner("plain") + encrypt_done, 0, "-c, " + what);
        reference_cipher cipher;
        EXPECT_TRUE(cipher.decrypt(read_file(dir / "cipher")) == plain) << what;
        quorvan_child decryption({"-d", "cipher", "back"}, dir.path(), full_key_line, limited);
        expect_run(decryption.wait(), decrypt_banner("cipher") + decrypt_done, 0, "-d, " + what);
        EXPECT_TRUE(read_file(dir / "back") == plain) << what;
    }
}

}  // namespace
}  // namespace quorvan::testing
