// Key entry on a real terminal: the program runs on a pseudo-terminal whose slave side
// the test keeps open, so that it can read the terminal mode the program leaves behind.
//
// Output processing (OPOST) is turned off on the slave before the program starts, so the
// bytes read from the master are exactly the bytes the program wrote: no "\n" becomes
// "\r\n".  Every wait is bounded; a program that hangs fails the test and is killed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "memory_scan.h"
#include "signal_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

constexpr int wait_ms = 10000;

class pty_run {
public:
    pty_run(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        termios mode{};
        tcgetattr(slave_, &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave_, TCSANOW, &mode);
        interrupt_char_ = static_cast<char>(mode.c_cc[VINTR]);

        std::vector<std::string> storage;
        std::vector<char*> argv = quorvan_argv(storage, args);

        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            // A fresh session with the slave as controlling terminal, so that the
            // interrupt character reaches the program as SIGINT.
            if (login_tty(slave_) != 0 || chdir(cwd.c_str()) != 0) {
                _exit(126);
            }
            signal(SIGINT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0) {
            ADD_FAILURE() << "fork failed";
        }
    }

    ~pty_run() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int ignored = 0;
            waitpid(pid_, &ignored, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
        if (slave_ >= 0) {
            close(slave_);
        }
    }

    pty_run(const pty_run&) = delete;
    pty_run& operator=(const pty_run&) = delete;

    // Collects output until `text` has appeared in it; false on timeout.
    bool read_until(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                return false;
            }
        }
        return true;
    }

    // Whatever arrives within a short while; catches bytes written after the expected end.
    void drain() {
        while (read_some(200)) {
        }
    }

    void type(const std::string& text) {
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    void type_interrupt() { type(std::string(1, interrupt_char_)); }

    void send_signal(int signal_number) const { ASSERT_EQ(kill(pid_, signal_number), 0); }

    bool echo_on() const {
        termios mode{};
        if (tcgetattr(slave_, &mode) != 0) {
            ADD_FAILURE() << "tcgetattr failed";
            return false;
        }
        return (mode.c_lflag & ECHO) != 0;
    }

    // The wait status once the program has ended; nothing if it is still running.
    std::optional<int> wait_end() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return status_;
    }

    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    bool read_some(int timeout_ms) {
        pollfd ready{master_, POLLIN, 0};
        if (poll(&ready, 1, timeout_ms) != 1) {
            return false;
        }
        char chunk[256];
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        output_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    char interrupt_char_ = 3;
    std::optional<int> status_;
    std::string output_;
};

const std::string plain = "terminal key test\n";
const std::string first_prompt = "Encrypt : in\nEnter a key : ";
const std::string again_prompt = "Enter the key again : ";

// Types `key` at the prompt that must end the output so far, checking that typing is
// hidden while the program waits.
void answer(pty_run& run, const std::string& prompt_so_far, const std::string& key) {
    ASSERT_TRUE(run.read_until(prompt_so_far)) << "no prompt; got: " << run.output();
    EXPECT_FALSE(run.echo_on()) << "echo still on while the key is awaited";
    run.type(key + "\n");
}

// Reads the rest of the program's output, which must be exactly `expected`, and returns
// the wait status of its end.
std::optional<int> run_to_end(pty_run& run, const std::string& expected) {
    EXPECT_TRUE(run.read_until(expected)) << run.output();
    const auto status = run.wait_end();
    EXPECT_TRUE(status.has_value()) << "the program did not end";
    run.drain();
    EXPECT_EQ(run.output(), expected);
    EXPECT_TRUE(run.echo_on()) << "the terminal mode was not restored";
    return status;
}

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// "-c in out" on a terminal, answering both prompts; the output must end with `ending`.
std::optional<int> encrypt_on_terminal(const scratch_dir& dir, const std::string& key,
                                       const std::string& again, const std::string& ending) {
    write_file(dir / "in", text_bytes(plain));
    pty_run run({"-c", "in", "out"}, dir.path());
    answer(run, first_prompt, key);
    answer(run, first_prompt + "\n" + again_prompt, again);
    return run_to_end(run, first_prompt + "\n" + again_prompt + "\n" + ending);
}

TEST(TerminalKeyEntry, EncryptAsksTwiceWithoutEchoAndRestoresTheMode) {
    scratch_dir dir;
    EXPECT_TRUE(exited_with(encrypt_on_terminal(dir, "s3cret", "s3cret", "\nEncryption done !\n"), 0));

    // The key typed on the terminal is the key: the same word piped in decrypts the file.
    const run_result decrypted = run_quorvan({"-d", "out", "back"}, dir.path(), "s3cret\n");
    EXPECT_EQ(decrypted.status, 0) << decrypted.out;
    EXPECT_EQ(read_file(dir / "back"), text_bytes(plain));
}

// A word longer than the key, typed alike at both prompts, is the same key twice: its
// first 20 characters.  What follows them on the first line must not be taken for the
// second answer.
TEST(TerminalKeyEntry, ALongerKeyTypedTwiceIsAcceptedAsItsFirstTwentyCharacters) {
    const std::string key = "abcdefghijklmnopqrst";  // 20 characters
    for (const std::string& typed : {key + "u", key + "uvwxyz0123456789"}) {
        scratch_dir dir;
        EXPECT_TRUE(exited_with(encrypt_on_terminal(dir, typed, typed, "\nEncryption done !\n"), 0)) << typed;
        const run_result decrypted = run_quorvan({"-d", "out", "back"}, dir.path(), key + "\n");
        EXPECT_EQ(decrypted.status, 0) << decrypted.out;
        EXPECT_EQ(read_file(dir / "back"), text_bytes(plain)) << typed;
    }
}

TEST(TerminalKeyEntry, MismatchedKeysFailWithoutOutputFile) {
    scratch_dir dir;
    EXPECT_TRUE(
        exited_with(encrypt_on_terminal(dir, "first-key", "other-key", "Error keys don't match\n"), 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// A signal that ends the program while it waits for the key must not leave the terminal
// without echo.  SIGINT comes the way a user sends it, through the terminal.
TEST(TerminalKeyEntry, SignalAtThePromptKillsTheProgramAndRestoresEcho) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        scratch_dir dir;
        write_file(dir / "in", text_bytes(plain));
        pty_run run({"-c", "in", "out"}, dir.path());
        ASSERT_TRUE(run.read_until(first_prompt)) << run.output();
        EXPECT_FALSE(run.echo_on());
        if (signal_number == SIGINT) {
            run.type_interrupt();
        } else {
            run.send_signal(signal_number);
        }

        const auto status = run.wait_end();
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number);
        EXPECT_TRUE(run.echo_on());
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    }
}

TEST(TerminalKeyEntry, DecryptAsksOnce) {
    scratch_dir dir;
    write_file(dir / "in.plain", text_bytes(plain));
    const run_result encrypted = run_quorvan({"-c", "in.plain", "in"}, dir.path(), "d-key\n");
    ASSERT_EQ(encrypted.status, 0) << encrypted.out;

    pty_run run({"-d", "in", "out"}, dir.path());
    const std::string prompt = "Decrypt : in\nEnter a key : ";
    answer(run, prompt, "d-key");

    EXPECT_TRUE(exited_with(run_to_end(run, prompt + "\n" + "\nDecryption done !\n"), 0));
    EXPECT_EQ(read_file(dir / "out"), text_bytes(plain));
}

// A key typed on a terminal is read from it byte by byte into the key buffer alone: once
// the key is set up, neither the key nor what was typed after its 20th character (read
// and dropped with the rest of the line) is anywhere in the run.  The run waits on a FIFO
// with its key set up; root reads its memory.
TEST(TerminalKeyEntry, NoCopyOfATypedKeyOrOfTheRestOfItsLineOutlivesItsSetup) {
    if (const auto why = memory_unscannable()) {
        GTEST_SKIP() << *why;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root reads the memory of a run, which is not dumpable";
    }
    const std::string rest = "-and-what-follows-it";
    const masked_pattern typed_key(text_bytes(full_key));
    const masked_pattern typed_rest(text_bytes(rest));
    reference_cipher reference(full_key);
    const masked_pattern sbox(reference.state().sbox);

    scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "enc.fifo").c_str(), 0600), 0);
    pty_run run({"-d", "enc.fifo", "out"}, dir.path());
    answer(run, "Decrypt : enc.fifo\nEnter a key : ", full_key + rest);
    // Without a reader a non-blocking open fails instead of waiting.
    int fifo = -1;
    for (int tries = 0; fifo < 0 && tries < wait_ms; ++tries) {
        fifo = ::open((dir / "enc.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(fifo, 0) << "the run never opened its input: " << run.output();
    int asleep_in_a_row = 0;
    for (int tries = 0; asleep_in_a_row < 20 && tries < wait_ms / 5; ++tries) {
        asleep_in_a_row =
            std::filesystem::exists(dir / "temp.bin") && asleep(run.pid()) ? asleep_in_a_row + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(asleep_in_a_row, 20) << "the run did not come to wait for its input";
    const memory_search seen = search_memory(run.pid(), {&sbox, &typed_key, &typed_rest});
    close(fifo);
    ASSERT_TRUE(seen.readable) << seen.why;
    EXPECT_FALSE(seen.found[0].empty()) << "the key's sbox is nowhere: the scan sees nothing";
    EXPECT_TRUE(seen.found[1].empty())
        << seen.found[1].size() << " copies of the typed key outlived its setup";
    EXPECT_TRUE(seen.found[2].empty()) << seen.found[2].size() << " copies of the rest of the line are left";
}

}  // namespace
}  // namespace quorvan::testing
