// The real binary under conditions that whoever starts it sets: a file-size limit, an
// output pipe whose reader leaves, a console that takes no line (closed, full, a pipe
// without a reader), closed standard descriptors, and an address space too small for a
// command.  None of them may cost a file, print on standard error, or end the run
// without its cleanup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "machine_limits.h"
#include "signal_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

using names = std::vector<std::string>;

constexpr rlim_t one_mib = 1 << 20;

// Both ends of a pipe, each closed on exec and when the object goes.
class test_pipe {
public:
    test_pipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
    }
    ~test_pipe() {
        close_read();
        close_write();
    }
    test_pipe(const test_pipe&) = delete;
    test_pipe& operator=(const test_pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }

private:
    void close_end(int which) {
        if (fds_[which] >= 0) {
            close(fds_[which]);
            fds_[which] = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

// Reads `fd` until `text` has come or the writer has gone; what it read.
std::string read_until(int fd, const std::string& text) {
    std::string got;
    char buffer[256];
    while (got.find(text) == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void limit(int resource, rlim_t value) {
    const rlimit capped{value, value};
    if (setrlimit(resource, &capped) != 0) {
        _exit(124);
    }
}

// Every regular file of a directory and its bytes.
std::map<std::string, bytes> contents(const fs::path& dir) {
    std::map<std::string, bytes> files;
    for (const auto& name : list_dir(dir)) {
        files[name] = fs::is_regular_file(dir / name) ? read_file(dir / name) : bytes{};
    }
    return files;
}

// A plaintext and its encryption under full_key, for the commands to work on; by
// default larger than one_mib.
struct sample {
    explicit sample(std::size_t size = 3 * one_mib)
        : plain(random_bytes(size, 808)), encrypted(reference_cipher().encrypt(plain, block{})) {}
    bytes plain;
    bytes encrypted;
    void put(const scratch_dir& dir) const {
        write_file(dir / "plain", plain);
        write_file(dir / "enc", encrypted);
    }
};

// A write past the file-size limit fails like any other write: the program does not die
// of SIGXFSZ with its partial output in place, it reports the file and removes it.
TEST(FileSizeLimit, AWritePastTheLimitIsReportedAndLeavesNoPartialOutput) {
    const struct {
        names args;
        std::string out;
        names files_after;
    } cases[] = {
        {{"-c", "plain", "out"},
         encrypt_banner("plain") + "Error file out can't be written\n",
         {"counter.bin", "enc", "iv.bin", "plain"}},
        {{"-d", "enc", "out"},
         decrypt_banner("enc") + "Error file temp.bin can't be written\n",
         {"enc", "plain"}},
    };
    const auto capped = [] {
        plain_signal_start();
        limit(RLIMIT_FSIZE, one_mib);
    };
    const sample files;
    for (const auto& c : cases) {
        scratch_dir dir;
        files.put(dir);
        quorvan_child child(c.args, dir.path(), full_key_line, child_options{.before_exec = capped});
        const run_result r = child.wait();
        expect_run(r, c.out, 1, shown(c.args));
        EXPECT_EQ(r.signal, 0) << shown(c.args);
        EXPECT_EQ(list_dir(dir.path()), c.files_after) << shown(c.args);
    }
}

// An output FIFO whose reader leaves part-way: the write fails with EPIPE instead of the
// program dying of SIGPIPE, and the failure is reported.  A FIFO is never removed.
TEST(BrokenPipe, AnOutputWhoseReaderLeavesIsReported) {
    const struct {
        names args;
        std::string console;
        names files_after;
    } cases[] = {
        {{"-c", "plain", "out.fifo"},
         encrypt_banner("plain") + "Error file out.fifo can't be written\n",
         {"counter.bin", "enc", "iv.bin", "out.fifo", "plain"}},
        // "-d" writes a FIFO only, never reads it: a reader that leaves is noticed.
        {{"-d", "enc", "out.fifo"},
         decrypt_banner("enc") + "Error file out.fifo can't be written\n",
         {"enc", "out.fifo", "plain", "temp.bin"}},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        const sample files;
        files.put(dir);
        ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
        const int reader = ::open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        quorvan_child child(c.args, dir.path(), full_key_line,
                            child_options{.before_exec = plain_signal_start});
        pollfd p{reader, POLLIN, 0};
        EXPECT_TRUE(wait_for([&] { return poll(&p, 1, 0) > 0; }, child)) << c.args[0];
        std::uint8_t some[4096];
        EXPECT_GT(read(reader, some, sizeof some), 0) << c.args[0];
        close(reader);
        const run_result r = child.wait();
        expect_run(r, c.console, 1, c.args[0]);
        EXPECT_EQ(list_dir(dir.path()), c.files_after) << c.args[0];
    }
}

// Makes descriptor `target` the file `path` opened with `flags`; in the child before the
// exec, so raw calls only.
void open_onto(int target, const char* path, int flags) {
    const int fd = ::open(path, flags);
    if (fd < 0 || dup2(fd, target) < 0) {
        _exit(124);
    }
    close(fd);
}

// How standard output is lost, set up in the child before the exec.
struct lost_console {
    const char* what;
    void (*lose)();
};

const lost_console lost_consoles[] = {
    {"closed", [] { close(1); }},
    {"/dev/full", [] { open_onto(1, "/dev/full", O_WRONLY); }},
    {"a pipe without a reader",
     [] {
         int fds[2];
         if (pipe(fds) != 0 || dup2(fds[1], 1) < 0) {
             _exit(124);
         }
         close(fds[0]);
         close(fds[1]);
     }},
};

// A run whose console lines are lost has failed, even when its files are whole: status
// 1, nothing on standard error, and every file exactly as a run with a console leaves it.
TEST(LostConsole, ARunWhoseLinesAreLostEndsWithStatusOneAndItsFilesWhole) {
    const names commands[] = {{"-h"}, {"-c", "plain", "out"}, {"-d", "enc", "out"}};
    const sample files(100 << 10);
    for (const auto& args : commands) {
        scratch_dir reference;
        files.put(reference);
        ASSERT_EQ(run_quorvan(args, reference.path(), full_key_line).status, 0) << shown(args);
        for (const auto& console : lost_consoles) {
            const std::string what = shown(args) + ", console " + console.what;
            scratch_dir dir;
            files.put(dir);
            const auto lose_console = [lose = console.lose] {
                plain_signal_start();
                lose();
            };
            quorvan_child child(args, dir.path(), full_key_line, child_options{.before_exec = lose_console});
            const run_result r = child.wait();
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(contents(dir.path()), contents(reference.path())) << what;
        }
    }
}

// The error line of a failing command goes to a console pipe whose reader has left after
// the prompt: the line is lost, and the command's cleanup still runs.  SIGXFSZ is ignored
// from the start, so that the file-size limit makes the write fail whatever the program
// does with that signal.
TEST(LostConsole, AFailureWhoseLineIsLostStillRemovesItsPartialOutput) {
    const struct {
        names args;
        std::string prompt;
        names files_after;
    } cases[] = {
        {{"-c", "plain", "out"}, encrypt_banner("plain"), {"counter.bin", "enc", "iv.bin", "plain"}},
        {{"-d", "enc", "out"}, decrypt_banner("enc"), {"enc", "plain"}},
    };
    const sample files;
    for (const auto& c : cases) {
        scratch_dir dir;
        files.put(dir);
        test_pipe key;
        test_pipe console;
        const auto capped_on_pipes = [&key, &console] {
            no_core_files();
            signal(SIGPIPE, SIG_DFL);
            limit(RLIMIT_FSIZE, one_mib);
            if (dup2(key.read_end(), 0) < 0 || dup2(console.write_end(), 1) < 0) {
                _exit(124);
            }
        };
        quorvan_child child(c.args, dir.path(), "",
                            child_options{.ignored_signals = {SIGXFSZ}, .before_exec = capped_on_pipes});
        key.close_read();
        console.close_write();
        EXPECT_EQ(read_until(console.read_end(), c.prompt), c.prompt) << shown(c.args);
        console.close_read();
        {
            const sigpipe_ignored no_sigpipe;
            EXPECT_TRUE(write_all_to(key.write_end(), text_bytes(full_key_line))) << shown(c.args);
        }
        key.close_write();
        const run_result r = child.wait();
        EXPECT_EQ(r.signal, 0) << shown(c.args);
        EXPECT_EQ(r.status, 1) << shown(c.args);
        EXPECT_EQ(r.err, "") << shown(c.args);
        EXPECT_EQ(list_dir(dir.path()), c.files_after) << shown(c.args);
    }
}

// With descriptors 1 and 2 closed at the start, none of the files a command opens gets
// one of them: the console's lines must never meet a file.  (A closed descriptor 0 stops
// the command at its key, before any file: UnreadableKey below.)
TEST(LostConsole, TheFilesOfARunNeverTakeTheConsolesDescriptors) {
    const struct {
        names args;
        std::string fifo;
        std::string partial;
    } cases[] = {
        {{"-c", "in.fifo", "out"}, "in.fifo", "out"},
        {{"-d", "enc.fifo", "out"}, "enc.fifo", "temp.bin"},
    };
    const auto lines_closed = [] {
        plain_signal_start();
        close(1);
        close(2);
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        ASSERT_EQ(mkfifo((dir / c.fifo).c_str(), 0600), 0);
        quorvan_child child(c.args, dir.path(), full_key_line, child_options{.before_exec = lines_closed});
        const int fd = open_fifo_for_writing(dir / c.fifo, child);
        EXPECT_TRUE(wait_for([&] { return fs::exists(dir / c.partial); }, child)) << shown(c.args);
        if (const auto hidden = descriptors_hidden(child.pid())) {
            close(fd);
            GTEST_SKIP() << *hidden;
        }
        for (int console_fd = 0; console_fd <= 2; ++console_fd) {
            const fs::path proc_fd = fs::path("/proc") / std::to_string(child.pid()) / "fd";
            std::error_code error;
            const fs::path target = fs::read_symlink(proc_fd / std::to_string(console_fd), error);
            EXPECT_EQ(target.string().rfind(dir.path().string(), 0), std::string::npos)
                << shown(c.args) << ": descriptor " << console_fd << " is " << target;
        }
        child.send(SIGTERM);
        EXPECT_EQ(child.wait().signal, SIGTERM) << shown(c.args);
        close(fd);
    }
}

// A standard input that cannot be read is no key at all, not the preset: the command
// stops with its line before it opens a file (a "-c" has advanced the state, as every
// "-c" does first), where taking the preset would encrypt under a key anyone has, or
// write garbage over the output.
TEST(UnreadableKey, AStandardInputThatFailsStopsTheCommandBeforeAnyFile) {
    const struct {
        const char* what;
        void (*lose)();
    } inputs[] = {
        {"closed", [] { close(0); }},
        {"open for writing only", [] { open_onto(0, "/dev/null", O_WRONLY); }},
        {"a directory", [] { open_onto(0, ".", O_RDONLY | O_DIRECTORY); }},
    };
    const struct {
        names args;
        std::string console;
        names files_after;
    } cases[] = {
        {{"-c", "plain", "out"}, encrypt_banner("plain"), {"counter.bin", "enc", "iv.bin", "plain"}},
        {{"-d", "enc", "out"}, decrypt_banner("enc"), {"enc", "plain"}},
        {{"-d", "enc", "enc"}, decrypt_banner("enc"), {"enc", "plain"}},
    };
    const sample files(1000);
    for (const auto& input : inputs) {
        for (const auto& c : cases) {
            const std::string what = shown(c.args) + ", standard input " + input.what;
            scratch_dir dir;
            files.put(dir);
            const auto lose_input = [lose = input.lose] {
                plain_signal_start();
                lose();
            };
            quorvan_child child(c.args, dir.path(), "", child_options{.before_exec = lose_input});
            expect_run(child.wait(), c.console + "Error key can't be read\n", 1, what);
            EXPECT_EQ(list_dir(dir.path()), c.files_after) << what;
            EXPECT_EQ(read_file(dir / "enc"), files.encrypted) << what;
        }
    }
}

// An address space far smaller than the buffers a command takes when it can (some 25
// MiB): the command works through smaller buffers and completes with the right output,
// instead of failing or dying of an uncaught std::bad_alloc.  The limit leaves room for
// the program to start (the help text shows it does).
TEST(NoMemory, ACommandInASmallAddressSpaceCompletesWithSmallerBuffers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    if (!address_space_limit_binds()) {
        GTEST_SKIP() << "an address-space limit does not bind a process here (an emulator keeps it off)";
    }
    constexpr rlim_t address_space = 8 * one_mib;
    const auto small_address_space = [] {
        plain_signal_start();
        limit(RLIMIT_AS, address_space);
    };
    const struct {
        names args;
        std::string out;
        names files_after;
    } cases[] = {
        {{"-h"}, "", {"enc", "plain"}},
        {{"-c", "plain", "out"},
         encrypt_banner("plain") + encrypt_done,
         {"counter.bin", "enc", "iv.bin", "out", "plain"}},
        {{"-d", "enc", "out"}, decrypt_banner("enc") + decrypt_done, {"enc", "out", "plain", "temp.bin"}},
    };
    const sample files;
    for (const auto& c : cases) {
        scratch_dir dir;
        files.put(dir);
        quorvan_child child(c.args, dir.path(), full_key_line,
                            child_options{.before_exec = small_address_space});
        const run_result r = child.wait();
        if (c.args[0] == "-h") {
            ASSERT_EQ(r.status, 0) << "the program does not start within " << address_space << " bytes";
            continue;
        }
        expect_run(r, c.out, 0, shown(c.args));
        EXPECT_EQ(list_dir(dir.path()), c.files_after) << shown(c.args);
        const bytes out = read_file(dir / "out");
        EXPECT_TRUE((c.args[0] == "-c" ? reference_cipher().decrypt(out) == files.plain : out == files.plain))
            << shown(c.args);
    }
}

// Just above where the program starts, a command either completes or, short of what it
// needs to work at all, prints the one memory line: status 1, nothing on standard error,
// no output, never a crash of the C++ runtime.  The limits walk up from the lowest one at
// which the help text shows, so the test follows the machine's own loader.
TEST(NoMemory, BelowWhatCanWorkACommandEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    if (!address_space_limit_binds()) {
        GTEST_SKIP() << "an address-space limit does not bind a process here (an emulator keeps it off)";
    }
    constexpr rlim_t step = 64 * 1024;
    const auto run_under = [](rlim_t address_space, const names& args, const scratch_dir& dir) {
        quorvan_child child(args, dir.path(), full_key_line, child_options{.before_exec = [address_space] {
                                plain_signal_start();
                                limit(RLIMIT_AS, address_space);
                            }});
        return child.wait();
    };
    const sample files(100 * 1024);
    rlim_t lowest = 2 * one_mib;
    for (scratch_dir dir; run_under(lowest, {"-h"}, dir).status != 0; lowest += step) {
        ASSERT_LT(lowest, 16 * one_mib) << "the help text does not show under 16 MiB";
    }
    int refused = 0;
    for (rlim_t address_space = lowest; address_space < lowest + 2 * one_mib; address_space += step) {
        for (const names& args : {names{"-c", "plain", "out"}, names{"-d", "enc", "out"}}) {
            scratch_dir dir;
            files.put(dir);
            const run_result r = run_under(address_space, args, dir);
            const std::string what = shown(args) + " under " + std::to_string(address_space);
            EXPECT_EQ(r.err, "") << what;
            if (r.status == 0) {
                const bytes out = read_file(dir / "out");
                EXPECT_TRUE(args[0] == "-c" ? reference_cipher().decrypt(out) == files.plain
                                            : out == files.plain)
                    << what;
                continue;
            }
            ++refused;
            expect_run(r, "Error not enough memory\n", 1, what);
            EXPECT_FALSE(fs::exists(dir / "out")) << what;
        }
    }
    EXPECT_GT(refused, 0) << "no limit was too small for a command";
}

}  // namespace
}  // namespace quorvan::testing
