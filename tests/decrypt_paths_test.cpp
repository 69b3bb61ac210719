// The roads a decryption takes besides the usual one (a regular input whose end tells its
// length, its output written beside temp.bin): an input that changes while it is read, a
// system without hard links, a rename that fails and a signal while a file is decrypted
// onto itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

using names = std::vector<std::string>;

// Polls `condition` closely (a run of a few tens of MiB lasts only milliseconds); false
// when the child ends first.
bool watch_for(const std::function<bool()>& condition, quorvan_child& child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (!child.running() || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// How far the child has read `file`: the position of its descriptor on it, or nullopt.
std::optional<long long> read_position(pid_t pid, const fs::path& file) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(entry.path(), ec) != fs::canonical(file)) {
            continue;
        }
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        long long pos = 0;
        if (info >> key >> pos && key == "pos:") {
            return pos;
        }
    }
    return std::nullopt;
}

void write_at(const fs::path& path, const bytes& data, std::size_t offset, std::size_t new_size) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(data.data() + offset, 1, data.size() - offset, f), data.size() - offset);
    ASSERT_EQ(std::fclose(f), 0);
    fs::resize_file(path, new_size);
}

// Holds every read of a file by another process until it is allowed, while it lives
// (fanotify permission events; needs CAP_SYS_ADMIN).  Each read waits until
// `at_read(reader)` has run, until it returns true once, so that the file can change
// under a run at a known point.
class read_gate {
public:
    read_gate(const fs::path& path, std::function<bool(pid_t reader)> at_read)
        : at_read_(std::move(at_read)) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            answering_ = std::thread([this] { answer(); });
        }
    }
    ~read_gate() {
        stop_.store(true);
        if (answering_.joinable()) {
            answering_.join();
        }
        if (fd_ >= 0) {
            close(fd_);  // allows whatever still waits, and ends the mark
        }
    }
    read_gate(const read_gate&) = delete;
    read_gate& operator=(const read_gate&) = delete;
    bool active() const { return fd_ >= 0; }
    bool done() const { return done_.load(); }

private:
    void answer() {
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            alignas(fanotify_event_metadata) char events[4096];
            const ssize_t n = read(fd_, events, sizeof events);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (!done_.load() && at_read_(event->pid)) {
                    done_.store(true);
                }
                const fanotify_response allow{event->fd, FAN_ALLOW};
                EXPECT_EQ(write(fd_, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
                close(event->fd);
            }
        }
    }

    std::function<bool(pid_t)> at_read_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread answering_;
};

// Two encryptions under one IV: `longer` of a plaintext, `shorter` of its first
// `common` bytes (a whole number of blocks).  They agree up to the shorter one's final
// block, so one can become the other while a run reads it and the bytes it has already
// read stay right.
struct diverging_files {
    bytes plain;
    bytes longer;
    bytes shorter;
    std::size_t diverge_at;  // where the shorter one's final block starts
};

diverging_files make_diverging_files(const scratch_dir& dir, std::size_t size, std::size_t common) {
    diverging_files f{random_bytes(size, 31), {}, {}, common + block_length};
    write_file(dir / "plain", f.plain);
    EXPECT_EQ(run_quorvan({"-c", "plain", "longer"}, dir.path(), full_key_line).status, 0);
    f.longer = read_file(dir / "longer");
    fs::remove(dir / "longer");
    reference_cipher cipher;
    block chain = block_at(f.longer, f.diverge_at - block_length);
    const block zero_final{};  // no leftover bytes: zero fill and a count of 0
    block final_block{};
    cipher.cbc().encrypt(chain, zero_final.data(), final_block.data(), 1);
    f.shorter.assign(f.longer.begin(), f.longer.begin() + static_cast<std::ptrdiff_t>(f.diverge_at));
    f.shorter.insert(f.shorter.end(), final_block.begin(), final_block.end());
    return f;
}

// Runs "-d enc out" over the shorter of two diverging files (`grows`) or the longer, and
// makes enc the other one after the run has read its end and begun the rest, before it
// reaches the point where the two differ.  The run must then give the final file's
// plaintext, not a mix.  Where fanotify holds the run's reads, the change comes at its
// second read from the start of the file; elsewhere the run is stopped when its output
// appears and changed if it has not read too far by then.  Returns why the change could
// not be made, or nothing.
std::optional<std::string> change_while_read(bool grows) {
    constexpr std::size_t size = 48u << 20;
    constexpr std::size_t common = 40u << 20;
    const std::string what = grows ? "grows" : "shrinks";
    const auto check = [&](const run_result& r, const scratch_dir& dir, const diverging_files& f) {
        expect_run(r, decrypt_banner("enc") + decrypt_done, 0, what);
        const bytes expected = grows ? f.plain : bytes(f.plain.begin(), f.plain.begin() + common);
        const bytes out = read_file(dir / "out");
        EXPECT_EQ(out.size(), expected.size()) << what;
        EXPECT_TRUE(out == expected) << what;
    };
    {
        scratch_dir dir;
        const diverging_files f = make_diverging_files(dir, size, common);
        write_file(dir / "enc", grows ? f.shorter : f.longer);
        const bytes& now = grows ? f.longer : f.shorter;
        // Written through a descriptor opened before the gate: a stream's write may read
        // the file, which would wait on the gate's own answer.
        const int writer = ::open((dir / "enc").c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(writer, 0);
        std::optional<long long> changed_at;
        read_gate gate(dir / "enc", [&](pid_t reader) {
            const std::optional<long long> pos = read_position(reader, dir / "enc");
            if (!pos || *pos == 0) {
                return false;  // the end, read in place, or the first read from the start
            }
            changed_at = pos;
            const std::size_t rest = now.size() - f.diverge_at;
            EXPECT_EQ(pwrite(writer, now.data() + f.diverge_at, rest, static_cast<off_t>(f.diverge_at)),
                      static_cast<ssize_t>(rest));
            EXPECT_EQ(ftruncate(writer, static_cast<off_t>(now.size())), 0);
            return true;
        });
        if (gate.active()) {
            quorvan_child child({"-d", "enc", "out"}, dir.path(), full_key_line);
            const run_result r = child.wait();
            EXPECT_TRUE(changed_at.has_value()) << what << ": the run read the file in one go";
            EXPECT_LT(changed_at.value_or(0), static_cast<long long>(f.diverge_at))
                << what << ": its first read went past the change";
            close(writer);
            check(r, dir, f);
            return std::nullopt;
        }
        close(writer);
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        scratch_dir dir;
        const diverging_files f = make_diverging_files(dir, size, common);
        write_file(dir / "enc", grows ? f.shorter : f.longer);
        quorvan_child child({"-d", "enc", "out"}, dir.path(), full_key_line);
        if (!watch_for([&] { return fs::exists(dir / "out"); }, child)) {
            continue;
        }
        child.send(SIGSTOP);
        if (auto hidden = descriptors_hidden(child.pid())) {
            child.send(SIGCONT);
            child.wait();
            return hidden;
        }
        const std::optional<long long> pos = read_position(child.pid(), dir / "enc");
        const bool caught = pos && *pos < static_cast<long long>(f.diverge_at);
        if (caught) {
            const bytes& now = grows ? f.longer : f.shorter;
            write_at(dir / "enc", now, f.diverge_at, now.size());
        }
        child.send(SIGCONT);
        const run_result r = child.wait();
        if (caught) {
            check(r, dir, f);
            return std::nullopt;
        }
    }
    return "no fanotify here (needs root), and every run read past the point of change before it could be "
           "stopped";
}

// The file's end foretold one length; by the time the run reached it, the file had become
// another encryption, longer or shorter.
TEST(ChangingInput, AFileThatGrowsWhileReadGivesItsFinalPlaintext) {
    if (const std::optional<std::string> missed = change_while_read(true)) {
        GTEST_SKIP() << *missed;
    }
}

TEST(ChangingInput, AFileThatShrinksWhileReadGivesItsFinalPlaintext) {
    if (const std::optional<std::string> missed = change_while_read(false)) {
        GTEST_SKIP() << *missed;
    }
}

// temp.bin cut short while its plaintext is copied out to a FIFO: the copy reports the
// failed read, and what went out is the plaintext's own first bytes, never bytes left in
// its buffer from the piece before.  The reader holds the run in the copy until the file
// is cut (a FIFO is never written beside temp.bin, always from it).
TEST(ShrinkingTemp, ACopyToAFifoReportsTheFailedReadAndSendsNoStaleBytes) {
    scratch_dir dir;
    const bytes plain = random_bytes(12u << 20, 34);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_quorvan({"-c", "plain", "enc"}, dir.path(), full_key_line).status, 0);
    ASSERT_EQ(mkfifo((dir / "out").c_str(), 0600), 0);
    const int reader = ::open((dir / "out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    quorvan_child child({"-d", "enc", "out"}, dir.path(), full_key_line);
    pollfd ready{reader, POLLIN, 0};
    ASSERT_TRUE(wait_for([&] { return poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0; }, child));

    constexpr std::size_t cut_to = (5u << 20) + 100;
    fs::resize_file(dir / "temp.bin", cut_to);
    bytes got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::uint8_t piece[1 << 16];
        const ssize_t n = read(reader, piece, sizeof piece);
        if (n == 0) {
            break;  // the run closed its end
        }
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            poll(&ready, 1, 100);
            continue;
        }
        got.insert(got.end(), piece, piece + n);
    }
    close(reader);
    expect_run(child.wait(), decrypt_banner("enc") + "Error file temp.bin can't be read\n", 1,
               "cut temp.bin");
    EXPECT_LE(got.size(), cut_to);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()))
        << "bytes that are not the plaintext's went out";
}

// A regular input that shrinks after it was opened, to a length that is not a whole
// number of blocks, before its end was read: the end found at the old length is not
// whole, so it tells nothing.  Here the shrunk file's stale end, read short and taken
// as it came, would pass for a sound ending (its cut last block is made to decrypt to a
// count of 5), while the file read through is damaged (its last whole block ends with
// the plaintext byte 0xEE): the run must give what the file holds now, "damaged",
// and leave the existing output as it was, which it would not had it believed the end.
TEST(ChangingInput, AFileCutShortBeforeItsEndIsReadIsJudgedByWhatItHoldsNow) {
    scratch_dir dir;
    bytes plain = random_bytes(std::size_t{1} << 20, 35);
    plain.back() = 0xEE;
    reference_cipher cipher;
    const bytes encrypted = cipher.encrypt(plain, block{});
    const std::size_t size = encrypted.size();
    block chain = block_at(encrypted, size - 2 * block_length);
    block cut_last{};
    for (block wanted{}; cut_last[block_length - 1] != 0 || wanted[0] == 0;) {
        ++wanted[0];
        wanted[block_length - 1] = 5;
        block c = chain;
        cipher.cbc().encrypt(c, wanted.data(), cut_last.data(), 1);
    }
    write_file(dir / "enc", encrypted);
    const bytes old_output = random_bytes(5000, 36);
    write_file(dir / "out", old_output);

    const int writer = ::open((dir / "enc").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const auto cut = [&](pid_t) {
        const std::size_t kept = block_length - 1;
        EXPECT_EQ(pwrite(writer, cut_last.data(), kept, static_cast<off_t>(size - block_length)),
                  static_cast<ssize_t>(kept));
        EXPECT_EQ(ftruncate(writer, static_cast<off_t>(size - 1)), 0);
        return true;
    };
    run_result r;
    {
        read_gate gate(dir / "enc", cut);
        if (!gate.active()) {
            close(writer);
            GTEST_SKIP()
                << "no fanotify permission events here (needs root, and a kernel or emulator with them)";
        }
        quorvan_child child({"-d", "enc", "out"}, dir.path(), full_key_line);
        r = child.wait();
        EXPECT_TRUE(gate.done());
    }
    close(writer);
    expect_run(r, decrypt_banner("enc") + "Error wrong key or damaged file\n", 1, "cut short");
    ASSERT_TRUE(fs::exists(dir / "out")) << "the existing output was removed";
    EXPECT_TRUE(read_file(dir / "out") == old_output);
}

// Where hard links cannot be made, the shared files take their names by a rename that
// replaces nothing instead, and where renames take no such flag, they are made in place.
TEST(WithoutHardLinks, BothCommandsStillMakeTheirSharedFiles) {
    if (!system_calls_can_be_made_to_fail()) {
        GTEST_SKIP() << "no seccomp filter can be set here to refuse hard links (an emulator refuses them)";
    }
    for (const bool flagged_renames : {true, false}) {
        const std::string what = flagged_renames ? "rename without replacing" : "in place";
        scratch_dir dir;
        const bytes plain = random_bytes(10000, 32);
        write_file(dir / "plain", plain);
        child_options options;
        options.no_hard_links = true;
        options.no_flagged_renames = !flagged_renames;
        quorvan_child encrypt({"-c", "plain", "enc"}, dir.path(), full_key_line, options);
        expect_run(encrypt.wait(), encrypt_banner("plain") + encrypt_done, 0, "-c, " + what);
        EXPECT_EQ(read_file(dir / "counter.bin"), bytes({0, 0, 0, 0, 0, 0, 0, 2})) << what;
        quorvan_child decrypt({"-d", "enc", "enc"}, dir.path(), full_key_line, options);
        expect_run(decrypt.wait(), decrypt_banner("enc") + decrypt_done, 0, "-d, " + what);
        EXPECT_EQ(read_file(dir / "enc"), plain) << what;
        EXPECT_EQ(list_dir(dir.path()), (names{"counter.bin", "enc", "iv.bin", "plain", "temp.bin"})) << what;
    }
}

// When the plaintext cannot take the encrypted file's place, "-d f f" fails with the
// file's line, keeps the encrypted file as it was, and removes the plaintext it wrote
// under its private name.  Small and large: written on the calling thread and by helpers.
TEST(FailingRename, DecryptingAFileOntoItselfKeepsItAndLeavesNoPrivateFile) {
    if (!system_calls_can_be_made_to_fail()) {
        GTEST_SKIP() << "no seccomp filter can be set here to make renames fail (an emulator refuses them)";
    }
    for (const std::size_t size : {std::size_t{1000}, std::size_t{5} << 20}) {
        scratch_dir dir;
        write_file(dir / "plain", random_bytes(size, 33));
        ASSERT_EQ(run_quorvan({"-c", "plain", "f"}, dir.path(), full_key_line).status, 0);
        const bytes encrypted = read_file(dir / "f");
        child_options options;
        options.failing_renames = true;
        quorvan_child child({"-d", "f", "f"}, dir.path(), full_key_line, options);
        const std::string what = std::to_string(size) + " bytes";
        expect_run(child.wait(), decrypt_banner("f") + "Error file f can't be written\n", 1, what);
        EXPECT_TRUE(read_file(dir / "f") == encrypted) << what;
        EXPECT_EQ(list_dir(dir.path()), (names{"counter.bin", "f", "iv.bin", "plain", "temp.bin"})) << what;
    }
}

// "-d f f" writes the plaintext under a private name beside f until it is complete; a
// signal meanwhile removes that file, and f stays the encrypted file it was.
TEST(Interruption, ASignalRemovesThePrivateFileOfADecryptionOntoItself) {
    scratch_dir dir;
    const bytes plain(64u << 20, 0x3C);
    write_file(dir / "plain", plain);
    ASSERT_EQ(run_quorvan({"-c", "plain", "f"}, dir.path(), full_key_line).status, 0);
    fs::remove(dir / "plain");
    const bytes encrypted = read_file(dir / "f");
    const auto private_file = [&] {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().rfind(".quorvan-", 0) == 0) {
                return true;
            }
        }
        return false;
    };
    quorvan_child child({"-d", "f", "f"}, dir.path(), full_key_line);
    ASSERT_TRUE(watch_for(private_file, child)) << "the run ended before its private file was seen";
    child.send(SIGTERM);
    const run_result r = child.wait();
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(private_file());
    EXPECT_TRUE(read_file(dir / "f") == encrypted);
}

}  // namespace
}  // namespace quorvan::testing
