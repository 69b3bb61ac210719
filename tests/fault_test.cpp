// The real binary when the system lets it down part-way: a disk that fills up, a working
// directory that takes no new file, and a signal while a run is under way.  Every case
// checks the console, the status, that no partial output remains and that the input is
// intact.  (Unreadable inputs, state files that are directories, outputs in missing
// directories and /dev/full are covered with each command's own tests.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "child_process.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/iv_state.h"
#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "machine_limits.h"
#include "signal_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

using names = std::vector<std::string>;

// A tmpfs mounted over `where` while the object lives.  Mounting needs root and a system
// that allows it; tests skip where it does not.
class scratch_mount {
public:
    scratch_mount(const fs::path& where, unsigned long flags, const char* options) : where_(where) {
        fs::create_directory(where);
        mounted_ = geteuid() == 0 && mount("tmpfs", where.c_str(), "tmpfs", flags, options) == 0;
    }
    ~scratch_mount() {
        if (mounted_) {
            umount2(where_.c_str(), MNT_DETACH);
        }
    }
    scratch_mount(const scratch_mount&) = delete;
    scratch_mount& operator=(const scratch_mount&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

// Writes to `path` until the file system has no room left.
void fill_up(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const bytes block(64 * 1024, 0x5A);
    while (write_all_to(fd, block)) {
    }
    close(fd);
}

struct prepared_files {
    bytes plain;
    bytes encrypted;
};

// A plaintext of a few MiB, and its encryption by the binary, in `dir`.
prepared_files prepare(const scratch_dir& dir, std::size_t size = 3 << 20) {
    prepared_files files{random_bytes(size, 404), {}};
    write_file(dir / "plain", files.plain);
    const run_result r = run_quorvan({"-c", "plain", "enc"}, dir.path(), full_key_line);
    EXPECT_EQ(r.status, 0);
    files.encrypted = read_file(dir / "enc");
    fs::remove(dir / "iv.bin");
    fs::remove(dir / "counter.bin");
    return files;
}

// temp.bin as a run that completed its first pass leaves it: the plaintext, then the
// rest of the final block.
void expect_whole_stream(const fs::path& temp, const bytes& plain) {
    const bytes stream = read_file(temp);
    ASSERT_EQ(stream.size(), encrypted_length(plain.size()) - block_length);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), stream.begin()));
}

TEST(FullDisk, AFileSystemThatFillsUpLeavesNoPartialFile) {
    const struct {
        const char* what;
        bool cwd_on_disk;  // run inside the small file system, or beside it
        bool disk_filled;  // no room left even for the state files
        names args;        // "@/" stands for the directory beside the small one
        std::string out;   // the console after the banner, or all of it
        bool banner;       // the output follows "Encrypt : ..." or "Decrypt : ..."
        bool whole_temp_beside;
    } cases[] = {
        {"-c output",
         false,
         false,
         {"-c", "plain", "disk/out"},
         "Error file disk/out can't be written\n",
         true,
         false},
        {"-d temp.bin",
         true,
         false,
         {"-d", "@/enc", "out"},
         "Error file temp.bin can't be written\n",
         true,
         false},
        {"-d output",
         false,
         false,
         {"-d", "enc", "disk/out"},
         "Error file disk/out can't be written\n",
         true,
         true},
        {"-c state files",
         true,
         true,
         {"-c", "@/plain", "out"},
         "Error file iv.bin can't be written\n",
         false,
         false},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        const prepared_files files = prepare(dir);
        const scratch_mount disk(dir / "disk", 0, "size=1m,mode=0755");
        if (!disk.mounted()) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and a system that allows it)";
        }
        if (c.disk_filled) {
            fill_up(dir / "disk" / "filler");
        }
        const names args = in_dir(c.args, dir.path());
        const run_result r = run_quorvan(args, c.cwd_on_disk ? dir / "disk" : dir.path(), full_key_line);
        const std::string banner = args[0] == "-c" ? encrypt_banner(args[1]) : decrypt_banner(args[1]);
        EXPECT_EQ(r.out, (c.banner ? banner : "") + c.out) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(list_dir(dir / "disk"), c.disk_filled ? names{"filler"} : names{}) << c.what;
        EXPECT_EQ(read_file(dir / "plain"), files.plain) << c.what;
        EXPECT_EQ(read_file(dir / "enc"), files.encrypted) << c.what;
        if (c.whole_temp_beside) {
            expect_whole_stream(dir / "temp.bin", files.plain);
        }
    }
}

// A state file that a run begins through the user's own link to a missing file, and
// cannot fill (the link leads onto a full disk), is removed again: the next run finds it
// missing and starts it from its first value, where the empty file left behind would
// give it another (all 0xFF).
TEST(FullDisk, AStateFileBegunThroughALinkIsRemovedWhenItCannotBeFilled) {
    for (const char* name : {"iv.bin", "counter.bin"}) {
        scratch_dir dir;
        const scratch_mount disk(dir / "disk", 0, "size=1m,mode=0755");
        if (!disk.mounted()) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and a system that allows it)";
        }
        write_file(dir / "plain", text_bytes("secret"));
        block previous = default_iv;
        if (name == std::string("counter.bin")) {
            // iv.bin is there already, so the link is the one file the run must make.
            ASSERT_EQ(run_quorvan({"-c", "plain", "first"}, dir.path(), full_key_line).status, 0);
            fs::remove(dir / "counter.bin");
            previous = block_at(read_file(dir / "iv.bin"), 0);
        }
        fill_up(dir / "disk" / "filler");
        fs::create_symlink(fs::path("disk") / name, dir / name);
        const run_result r = run_quorvan({"-c", "plain", "out"}, dir.path(), full_key_line);
        expect_run(r, "Error file " + std::string(name) + " can't be written\n", 1, name);
        EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
        EXPECT_EQ(list_dir(dir / "disk"), names{"filler"})
            << name << ": the failed run left the link's target";

        fs::remove(dir / "disk" / "filler");
        ASSERT_EQ(run_quorvan({"-c", "plain", "out"}, dir.path(), full_key_line).status, 0) << name;
        EXPECT_EQ(block_at(read_file(dir / "out"), 0), derive_iv(previous, counter_start)) << name;
        EXPECT_EQ(read_file(dir / "disk" / name).size(), name == std::string("iv.bin") ? 32U : 8U) << name;
    }
}

// "-d f f" replaces the encrypted file by its plaintext only once the plaintext is
// whole: a disk that fills up on the way leaves the encrypted file as it was.
TEST(FullDisk, DecryptingAFileOntoItselfKeepsItWhenThePlaintextDoesNotFit) {
    scratch_dir dir;
    const prepared_files files = prepare(dir, 600 << 10);
    const scratch_mount disk(dir / "disk", 0, "size=1m,mode=0755");
    if (!disk.mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and a system that allows it)";
    }
    write_file(dir / "disk" / "f", files.encrypted);
    const run_result r = run_quorvan({"-d", "disk/f", "disk/f"}, dir.path(), full_key_line);
    EXPECT_EQ(r.out, decrypt_banner("disk/f") + "Error file disk/f can't be written\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_dir(dir / "disk"), names{"f"});
    EXPECT_EQ(read_file(dir / "disk" / "f"), files.encrypted);
    expect_whole_stream(dir / "temp.bin", files.plain);
}

// Where it fits, the file named twice, or through a symbolic link, becomes its
// plaintext, with its permissions, and the link still leads to it.
TEST(SameFile, DecryptingAFileOntoItselfReplacesItWithItsPlaintext) {
    scratch_dir dir;
    const prepared_files files = prepare(dir, 100 << 10);
    write_file(dir / "f", files.encrypted);
    fs::permissions(dir / "f", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("f", dir / "link");
    const run_result r = run_quorvan({"-d", "link", "link"}, dir.path(), full_key_line);
    EXPECT_EQ(r.out, decrypt_banner("link") + decrypt_done);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "f"), files.plain);
    EXPECT_EQ(fs::status(dir / "f").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(list_dir(dir.path()), (names{"enc", "f", "link", "plain", "temp.bin"}));
}

TEST(ReadOnlyDirectory, NeitherCommandCanStartWhereNoFileCanBeMade) {
    const struct {
        names args;
        std::string out;
    } cases[] = {
        {{"-d", "@/enc", "out"}, decrypt_banner("@/enc") + "Error file temp.bin can't be create\n"},
        {{"-c", "@/plain", "out"}, "Error file iv.bin can't be written\n"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        const prepared_files files = prepare(dir, 1000);
        const scratch_mount ro(dir / "ro", MS_RDONLY, "size=1m");
        if (!ro.mounted()) {
            if (geteuid() == 0) {
                GTEST_SKIP() << "cannot mount a read-only tmpfs here, and root writes anywhere else";
            }
            fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        }
        const names args = in_dir(c.args, dir.path());
        const std::string out = in_dir(c.out, dir.path());
        const run_result r = run_quorvan(args, dir / "ro", full_key_line);
        EXPECT_EQ(r.out, out) << args[0];
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(list_dir(dir / "ro"), names{}) << args[0];
        EXPECT_EQ(read_file(dir / "plain"), files.plain) << args[0];
        EXPECT_EQ(read_file(dir / "enc"), files.encrypted) << args[0];
    }
}

// A signal while a run is under way.  The input comes from (or the output goes to) a
// FIFO that the test feeds (or drains) part-way, so the run is certain to be in the
// middle of its work when the signal comes.
struct interrupted_run {
    const char* what;
    names args;
    std::function<void(const scratch_dir&)> setup;
    // Drives the run into the middle of its work; false if it never got there.
    std::function<bool(const scratch_dir&, quorvan_child&, int& held_fd)> drive;
    names files_after;
    std::function<void(const scratch_dir&)> check;
};

// A drive that feeds two chunks and a bit to the input FIFO and waits until `grown` has
// received at least one chunk's worth: the run holds a partial file and waits for more.
auto feed_part_way(const std::string& fifo, const std::string& grown) {
    return [fifo, grown](const scratch_dir& dir, quorvan_child& child, int& held_fd) {
        held_fd = open_fifo_for_writing(dir / fifo, child);
        if (held_fd < 0 || !write_all_to(held_fd, random_bytes(2 * pipeline_chunk_size + 1000, 505))) {
            return false;
        }
        return wait_for(
            [&] { return file_size_or_missing(dir / grown) >= static_cast<long long>(pipeline_chunk_size); },
            child);
    };
}

TEST(Interruption, ASignalRemovesThePartialOutputAndEndsTheRunWithIt) {
    const bytes plain = random_bytes(1 << 20, 606);  // well over what a pipe holds
    const bytes old_content = random_bytes(5000, 607);
    const auto make_fifo = [](const std::string& name) {
        return [name](const scratch_dir& d) { ASSERT_EQ(mkfifo((d / name).c_str(), 0600), 0); };
    };
    // The FIFO, and an older file of the name the run will truncate.
    const auto fifo_and_older = [&](const std::string& fifo, const std::string& older) {
        return [=](const scratch_dir& d) {
            make_fifo(fifo)(d);
            write_file(d / older, old_content);
        };
    };
    const auto state_advanced_once = [](const scratch_dir& d) {
        EXPECT_EQ(read_file(d / "counter.bin"), bytes({0, 0, 0, 0, 0, 0, 0, 2}));
        EXPECT_EQ(read_file(d / "iv.bin").size(), static_cast<std::size_t>(block_length));
    };
    const names after_encrypt = {"counter.bin", "in.fifo", "iv.bin"};
    const interrupted_run runs[] = {
        {"-c, output created",
         {"-c", "in.fifo", "out"},
         make_fifo("in.fifo"),
         feed_part_way("in.fifo", "out"),
         after_encrypt,
         state_advanced_once},
        {"-c, existing output truncated",
         {"-c", "in.fifo", "out"},
         fifo_and_older("in.fifo", "out"),
         feed_part_way("in.fifo", "out"),
         after_encrypt,
         state_advanced_once},
        // Only the file the run made is ever removed, and only under the name it made it.
        {"-c, output renamed and its name reused meanwhile",
         {"-c", "in.fifo", "out"},
         make_fifo("in.fifo"),
         [&](const scratch_dir& d, quorvan_child& c, int& fd) {
             if (!feed_part_way("in.fifo", "out")(d, c, fd)) {
                 return false;
             }
             fs::rename(d / "out", d / "out.moved");
             write_file(d / "out", old_content);
             return true;
         },
         {"counter.bin", "in.fifo", "iv.bin", "out", "out.moved"},
         [&](const scratch_dir& d) { EXPECT_EQ(read_file(d / "out"), old_content); }},
        // Writing through a link to a missing file creates the file it names: that file
        // is the partial output, and the link stays as it was.
        {"-c, output created through a dangling symbolic link",
         {"-c", "in.fifo", "out"},
         [&](const scratch_dir& d) {
             make_fifo("in.fifo")(d);
             fs::create_symlink("target", d / "out");
         },
         feed_part_way("in.fifo", "target"),
         {"counter.bin", "in.fifo", "iv.bin", "out"},
         [](const scratch_dir& d) {
             EXPECT_TRUE(fs::is_symlink(d / "out"));
             EXPECT_EQ(fs::read_symlink(d / "out"), "target");
         }},
        {"-d, while decrypting into an older temp.bin",
         {"-d", "enc.fifo", "out"},
         fifo_and_older("enc.fifo", "temp.bin"),
         feed_part_way("enc.fifo", "temp.bin"),
         names{"enc.fifo"},
         [](const scratch_dir&) {}},
        // temp.bin is complete by then, so it stays; a FIFO output is never removed.
        {"-d, while copying the plaintext out",
         {"-d", "enc", "out.fifo"},
         [&](const scratch_dir& d) {
             reference_cipher cipher;
             write_file(d / "enc", cipher.encrypt(plain, block{}));
             make_fifo("out.fifo")(d);
         },
         [](const scratch_dir& d, quorvan_child& c, int& fd) {
             fd = ::open((d / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             pollfd p{fd, POLLIN, 0};
             if (fd < 0 || !wait_for([&] { return poll(&p, 1, 0) > 0; }, c)) {
                 return false;
             }
             std::uint8_t some[4096];
             return read(fd, some, sizeof some) > 0;  // then it stalls with the pipe full
         },
         {"enc", "out.fifo", "temp.bin"},
         [&](const scratch_dir& d) {
             expect_whole_stream(d / "temp.bin", plain);
             EXPECT_TRUE(fs::is_fifo(d / "out.fifo"));
         }},
    };
    const sigpipe_ignored no_sigpipe;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto& run : runs) {
            const std::string what = std::string(run.what) + ", signal " + std::to_string(signal_number);
            scratch_dir dir;
            run.setup(dir);
            const bytes input_before = fs::is_regular_file(dir / "enc") ? read_file(dir / "enc") : bytes{};
            quorvan_child child(run.args, dir.path(), full_key_line);
            int held_fd = -1;
            const bool in_the_middle = run.drive(dir, child, held_fd);
            EXPECT_TRUE(in_the_middle) << what;
            child.send(signal_number);
            const run_result r = child.wait();
            close(held_fd);
            EXPECT_EQ(r.signal, signal_number) << what;
            const std::string banner =
                run.args[0] == "-c" ? encrypt_banner(run.args[1]) : decrypt_banner(run.args[1]);
            EXPECT_EQ(r.out, banner) << what;
            EXPECT_EQ(list_dir(dir.path()), run.files_after) << what;
            if (!input_before.empty()) {
                EXPECT_EQ(read_file(dir / "enc"), input_before) << what;
            }
            run.check(dir);
        }
    }
}

// Each signal, while a command holds a partial output and waits for more input: the
// output goes, and the run dies of that signal.  (The shapes of partial output are
// covered above for three of them; the handler is the same for all.)
TEST(Interruption, EverySignalThatWouldEndTheRunRemovesThePartialOutputFirst) {
    const struct {
        names args;
        std::string fifo;
        // Exists, with at least `partial_size` bytes, before the run waits for input, and
        // is registered for removal by then.
        std::string partial;
        long long partial_size;
        names files_after;
    } runs[] = {
        {{"-c", "in.fifo", "out"}, "in.fifo", "out", block_length, {"counter.bin", "in.fifo", "iv.bin"}},
        {{"-d", "enc.fifo", "out"}, "enc.fifo", "temp.bin", 0, {"enc.fifo"}},
    };
    const sigpipe_ignored no_sigpipe;
    std::string left_out;
    for (const int signal_number : sendable_signals(ending_signals(), left_out)) {
        // Nothing from the program; an emulator may print a line of its own.
        const std::string dying_words = what_dying_of_prints(signal_number);
        for (const auto& run : runs) {
            const std::string what = run.args[0] + ", " + signal_label(signal_number);
            scratch_dir dir;
            ASSERT_EQ(mkfifo((dir / run.fifo).c_str(), 0600), 0);
            quorvan_child child(run.args, dir.path(), full_key_line,
                                child_options{.before_exec = plain_signal_start});
            // Held open with nothing written: the run waits for its first chunk.
            const int fd = open_fifo_for_writing(dir / run.fifo, child);
            EXPECT_TRUE(wait_for(
                [&] {
                    return file_size_or_missing(dir / run.partial) >= run.partial_size && asleep(child.pid());
                },
                child))
                << what;
            child.send(signal_number);
            const run_result r = child.wait();
            close(fd);
            EXPECT_EQ(r.signal, signal_number) << what;
            EXPECT_EQ(r.err, dying_words) << what;
            EXPECT_EQ(list_dir(dir.path()), run.files_after) << what;
        }
    }
    if (!left_out.empty()) {
        GTEST_SKIP() << "cannot send " << left_out << " here (an emulator keeps them); the others were sent";
    }
}

// A signal that the run was started to ignore (as nohup does with a hang-up) changes
// nothing, and neither do SIGPIPE and SIGXFSZ sent from outside: the program ignores
// those two itself.
TEST(Interruption, AnIgnoredSignalLetsTheRunFinish) {
    const struct {
        int signal_number;
        bool ignored_at_start;
    } cases[] = {
        {SIGHUP, true},  {SIGINT, true},   {SIGTERM, true},  {SIGQUIT, true},
        {SIGUSR1, true}, {SIGRTMIN, true}, {SIGPIPE, false}, {SIGXFSZ, false},
    };
    const bytes plain = random_bytes(3000, 707);
    const sigpipe_ignored no_sigpipe;
    for (const auto& c : cases) {
        const std::string what = signal_label(c.signal_number);
        scratch_dir dir;
        ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0);
        child_options options{.before_exec = plain_signal_start};
        if (c.ignored_at_start) {
            options.ignored_signals = {c.signal_number};
            options.before_exec = no_core_files;
        }
        quorvan_child child({"-c", "in.fifo", "out"}, dir.path(), full_key_line, options);
        const int fd = open_fifo_for_writing(dir / "in.fifo", child);
        ASSERT_GE(fd, 0) << what;
        ASSERT_TRUE(write_all_to(fd, bytes(plain.begin(), plain.begin() + 1000))) << what;
        ASSERT_TRUE(wait_for(
            [&] { return file_size_or_missing(dir / "out") >= static_cast<long long>(block_length); }, child))
            << what;
        child.send(c.signal_number);
        EXPECT_TRUE(write_all_to(fd, bytes(plain.begin() + 1000, plain.end()))) << what;
        close(fd);
        const run_result r = child.wait();
        expect_run(r, encrypt_banner("in.fifo") + encrypt_done, 0, what);
        EXPECT_EQ(reference_cipher().decrypt(read_file(dir / "out")), plain) << what;
    }
}

}  // namespace
}  // namespace quorvan::testing
