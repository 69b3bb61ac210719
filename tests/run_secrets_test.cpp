// What a run keeps to itself while it holds a key, read from outside as root, as another
// process of the same user and from the cores that signals force: the key's tables are
// in pages of their own, locked and left out of dumps; no copy of the typed key is left
// anywhere once the tables are made; another process of the user reads nothing; no core
// holds either.  A refused lock changes nothing, and a debugger that starts the run
// still runs it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "machine_limits.h"
#include "memory_scan.h"
#include "signal_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

// The key's sbox, as the run must hold it.
std::array<std::uint8_t, 256> sbox_of_full_key() {
    reference_cipher reference(full_key);
    return reference.state().sbox;
}

const masked_pattern& typed_key() {
    static const masked_pattern key(text_bytes(full_key));
    return key;
}

const masked_pattern& key_sbox() {
    static const masked_pattern sbox(sbox_of_full_key());
    return sbox;
}

struct command_case {
    const char* what;
    std::vector<std::string> args;
    std::string fifo;  // the input, a FIFO the run waits on once its key is set up
    std::string made;  // a file the run makes before it sets its key up
};

const command_case commands[] = {
    {"-c", {"-c", "in.fifo", "out"}, "in.fifo", "out"},
    {"-d", {"-d", "enc.fifo", "out"}, "enc.fifo", "temp.bin"},
};

// A run stopped in its work: its key set up, waiting for input that does not come.
class waiting_run {
public:
    waiting_run(const command_case& c, const fs::path& dir, const child_options& options = {}) {
        if (mkfifo((dir / c.fifo).c_str(), 0666) != 0) {
            throw std::runtime_error("mkfifo failed");
        }
        fs::permissions(dir, fs::perms::all);
        child_ = std::make_unique<quorvan_child>(c.args, dir, full_key_line, options);
        fifo_ = open_fifo_for_writing(dir / c.fifo, *child_);
        // Key setup is computation alone: a run that sleeps on and on after its file is
        // made waits for the input, its key set up.
        int asleep_in_a_row = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (asleep_in_a_row < 20 && std::chrono::steady_clock::now() < deadline && child_->running()) {
            asleep_in_a_row = fs::exists(dir / c.made) && asleep(child_->pid()) ? asleep_in_a_row + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        waiting_ = asleep_in_a_row == 20;
    }
    ~waiting_run() {
        if (fifo_ >= 0) {
            close(fifo_);
        }
    }
    waiting_run(const waiting_run&) = delete;
    waiting_run& operator=(const waiting_run&) = delete;

    bool waiting() const { return waiting_; }
    quorvan_child& child() { return *child_; }
    int pid() const { return child_->pid(); }

private:
    std::unique_ptr<quorvan_child> child_;
    int fifo_ = -1;
    bool waiting_ = false;
};

// Why this test process may not read another process's memory, or nullopt when it may:
// the run makes itself non-dumpable, which leaves it to root (CAP_SYS_PTRACE), and a
// sanitizer build cannot be scanned at all.
std::optional<std::string> no_reader() {
    if (auto why = memory_unscannable()) {
        return why;
    }
    if (geteuid() != 0) {
        return "only root reads the memory of a run, which is not dumpable";
    }
    return std::nullopt;
}

// Runs `check` on the run of each command once it waits with its key set up; the
// search holds the key's sbox and the typed key, in that order.
template <typename Check>
void on_each_waiting_run(const child_options& options, Check check) {
    for (const auto& c : commands) {
        scratch_dir dir;
        waiting_run run(c, dir.path(), options);
        ASSERT_TRUE(run.waiting()) << c.what << ": the run did not come to wait for its input";
        const memory_search seen =
            no_reader() ? memory_search{} : search_memory(run.pid(), {&key_sbox(), &typed_key()});
        check(c, run, seen);
    }
}

TEST(RunMemory, HoldsTheKeysSboxButNoCopyOfTheTypedKey) {
    if (const auto why = no_reader()) {
        GTEST_SKIP() << *why;
    }
    on_each_waiting_run({}, [](const command_case& c, waiting_run&, const memory_search& seen) {
        ASSERT_TRUE(seen.readable) << c.what << ": " << seen.why;
        EXPECT_FALSE(seen.found[0].empty()) << c.what << ": the key's sbox is nowhere: the scan sees nothing";
        EXPECT_TRUE(seen.found[1].empty())
            << c.what << ": " << seen.found[1].size() << " copies of the typed key outlived its setup";
    });
}

TEST(RunMemory, ItsTablesArePagesLockedAndLeftOutOfDumps) {
    if (const auto why = no_reader()) {
        GTEST_SKIP() << *why;
    }
    if (!dump_advice_holds()) {
        GTEST_SKIP() << "this system drops MADV_DONTDUMP (an emulator: qemu-user)";
    }
    on_each_waiting_run({}, [](const command_case& c, waiting_run& run, const memory_search& seen) {
        EXPECT_GT(locked_kib(run.pid()), 0) << c.what << ": no page locked while the run holds its key";
        ASSERT_TRUE(seen.readable) << c.what << ": " << seen.why;
        ASSERT_FALSE(seen.found[0].empty()) << c.what << ": the key's sbox is nowhere";
        for (const std::uintptr_t at : seen.found[0]) {
            const std::set<std::string> flags = mapping_flags(run.pid(), at);
            EXPECT_EQ(flags.count("lo"), 1u) << c.what << ": an sbox not locked";
            EXPECT_EQ(flags.count("dd"), 1u) << c.what << ": an sbox left to dumps";
        }
    });
}

// How a process of `reader` (the test's own user when it is not root) fares reading
// `pid`'s memory at `address` (0: none known): 0 when it read a byte, else the errno.
int read_as(const std::optional<account>& reader, int pid, std::uintptr_t address) {
    const pid_t child = fork();
    if (child == 0) {
        if (reader &&
            (setgroups(0, nullptr) != 0 || setresgid(reader->group, reader->group, reader->group) != 0 ||
             setresuid(reader->user, reader->user, reader->user) != 0)) {
            _exit(255);
        }
        const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
        const int fd = open(mem.c_str(), O_RDONLY);
        if (fd < 0) {
            _exit(errno);
        }
        std::uint8_t byte = 0;
        _exit(address == 0 || pread(fd, &byte, 1, static_cast<off_t>(address)) == 1 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

TEST(RunMemory, AnotherProcessOfTheSameUserCannotReadIt) {
    // Run and reader both as an ordinary user: root would read anything.
    const std::optional<account> user =
        geteuid() == 0 ? std::optional<account>(unprivileged_account) : std::nullopt;
    on_each_waiting_run(
        child_options{.user = user}, [&](const command_case& c, waiting_run& run, const memory_search& seen) {
            // Root finds an address to try; a reader that cannot open the memory needs none.
            const bool root_sees = seen.readable && !seen.found[0].empty();
            ASSERT_TRUE(root_sees || no_reader()) << c.what << ": root sees no sbox";
            const int outcome = read_as(user, run.pid(), root_sees ? seen.found[0][0] : 0);
            ASSERT_NE(outcome, 255) << "cannot become the run's user";
            EXPECT_NE(outcome, 0) << c.what << ": a process of the run's user read its memory";
            EXPECT_TRUE(outcome == EACCES || outcome == EPERM) << c.what << ": " << std::strerror(outcome);
        });
}

// Where the system writes a core for a process in `cwd`, or why the test cannot look.
struct core_place {
    fs::path dir;
    std::string why_not;
};

core_place core_place_for(const fs::path& cwd) {
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(in, pattern);
    if (pattern.empty()) {
        return {{}, "no core pattern to read"};
    }
    if (pattern[0] == '|') {
        return {{}, "cores go to a program (core_pattern " + pattern + "), out of the test's sight"};
    }
    const fs::path path(pattern);
    if (!path.has_parent_path()) {
        return {cwd, ""};
    }
    if (path.parent_path().string().find('%') != std::string::npos) {
        return {{}, "the core pattern names its folder per process (" + pattern + ")"};
    }
    return {path.is_absolute() ? path.parent_path() : cwd / path.parent_path(), ""};
}

std::set<fs::path> entries_of(const fs::path& dir) {
    std::set<fs::path> entries;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(dir, error)) {
        entries.insert(e.path());
    }
    return entries;
}

bool holds(const bytes& data, const masked_pattern& pattern) {
    const std::size_t length = pattern.masked.size();
    for (std::size_t i = 0; i + length <= data.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < length && same; ++k) {
            same = (data[i + k] ^ masked_pattern::mask) == pattern.masked[k];
        }
        if (same) {
            return true;
        }
    }
    return false;
}

TEST(RunCores, ASignalThatDumpsCoreLeavesNoCoreWithTheKeyOrItsSbox) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer handles SIGSEGV itself and turns cores off";
#endif
    rlimit core{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max != RLIM_INFINITY) {
        GTEST_SKIP() << "the hard limit keeps cores to " << core.rlim_max << " bytes";
    }
    if (!dump_advice_holds()) {
        GTEST_SKIP()
            << "this system drops MADV_DONTDUMP, and an emulator (qemu-user) writes the target's cores "
               "itself, past PR_SET_DUMPABLE";
    }
    const auto cores_unlimited = [] {
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &unlimited) != 0) {
            _exit(124);
        }
    };
    for (const int signal_number : {SIGQUIT, SIGABRT, SIGSEGV}) {
        for (const auto& c : commands) {
            scratch_dir dir;
            const core_place place = core_place_for(dir.path());
            if (!place.why_not.empty()) {
                GTEST_SKIP() << place.why_not;
            }
            const std::set<fs::path> before = entries_of(place.dir);
            waiting_run run(c, dir.path(), child_options{.before_exec = cores_unlimited});
            ASSERT_TRUE(run.waiting()) << c.what << ": the run did not come to wait for its input";
            run.child().send(signal_number);
            EXPECT_EQ(run.child().wait().signal, signal_number) << c.what;
            for (const fs::path& entry : entries_of(place.dir)) {
                if (before.count(entry) != 0 || entry.filename() == c.fifo || entry.filename() == c.made ||
                    !fs::is_regular_file(entry)) {
                    continue;
                }
                const bytes written = read_file(entry);
                const std::string what = std::string(c.what) + ", " + signal_label(signal_number) + ": " +
                                         entry.string() + " (" + std::to_string(written.size()) + " bytes)";
                EXPECT_FALSE(holds(written, typed_key())) << what << " holds the typed key";
                EXPECT_FALSE(holds(written, key_sbox())) << what << " holds the key's sbox";
                if (place.dir != dir.path()) {
                    fs::remove(entry);
                }
            }
        }
    }
}

// Runs "-c" then "-d" with `options`; both must do exactly what they do unhindered.
void expect_round_trip(const child_options& options, const std::string& what) {
    scratch_dir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const bytes plain = random_bytes(100000, 26);
    write_file(dir / "in", plain);
    fs::permissions(dir / "in", fs::perms::all);
    quorvan_child encrypt({"-c", "in", "enc"}, dir.path(), full_key_line, options);
    expect_run(encrypt.wait(), encrypt_banner("in") + encrypt_done, 0, what + ", -c");
    quorvan_child decrypt({"-d", "enc", "back"}, dir.path(), full_key_line, options);
    expect_run(decrypt.wait(), decrypt_banner("enc") + decrypt_done, 0, what + ", -d");
    EXPECT_TRUE(read_file(dir / "back") == plain) << what;
}

TEST(RunSecrets, ALockTheSystemRefusesChangesNothing) {
    child_options options;
    // Root locks past any limit (CAP_IPC_LOCK).
    if (geteuid() == 0) {
        options.user = unprivileged_account;
    }
    options.before_exec = [] {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
            _exit(124);
        }
    };
    expect_round_trip(options, "RLIMIT_MEMLOCK 0");
}

// The program on the PATH named `name`, or empty.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return {};
}

// Made non-dumpable, a run keeps a debugger that started it: gdb runs it to the end as
// any user, though that user's debugger can no longer read its memory.
TEST(RunSecrets, ARunStartedUnderADebuggerStillWorks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "LeakSanitizer cannot run under a debugger";
#endif
    const std::string gdb = on_path("gdb");
    if (gdb.empty()) {
        GTEST_SKIP() << "no gdb on the PATH (Debian package gdb)";
    }
    child_options options;
    options.under = {gdb, "-q", "-nx", "-batch", "-ex", "run", "--args"};
    if (geteuid() == 0) {
        options.user = unprivileged_account;  // a debugger without CAP_SYS_PTRACE
    }
    scratch_dir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const bytes plain = random_bytes(3u << 20, 27);
    write_file(dir / "in", plain);
    fs::permissions(dir / "in", fs::perms::all);
    for (const auto& run :
         {std::vector<std::string>{"-c", "in", "enc"}, std::vector<std::string>{"-d", "enc", "back"}}) {
        quorvan_child child(run, dir.path(), full_key_line, options);
        const run_result r = child.wait();
        EXPECT_EQ(r.status, 0) << shown(run) << r.err;
        const std::string done = run[0] == "-c" ? encrypt_done : decrypt_done;
        EXPECT_NE(r.out.find(done), std::string::npos) << shown(run) << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("exited normally"), std::string::npos) << shown(run) << ": " << r.out << r.err;
    }
    EXPECT_TRUE(read_file(dir / "back") == plain);
}

}  // namespace
}  // namespace quorvan::testing
