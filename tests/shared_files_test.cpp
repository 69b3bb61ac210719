// The fixed-name files of the working directory ("temp.bin", "iv.bin", "counter.bin")
// and the outputs, when the directory is not the user's alone or the files are not what
// they seem: links planted by another user, state files that cannot be read, outputs
// that are state files, names at the length limit.  Several cases need root, to make
// files of another user or to run as one; they skip with the reason elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include "child_process.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

using names = std::vector<std::string>;

#define SKIP_UNLESS_ROOT(why)                                                 \
    if (geteuid() != 0) {                                                     \
        GTEST_SKIP() << "needs root, " << (why) << "; run the suite as root"; \
    }

// Runs the binary in `dir` and waits for it.
run_result run(const std::vector<std::string>& args, const scratch_dir& dir,
               const child_options& options = {}) {
    quorvan_child child(args, dir.path(), full_key_line, options);
    return child.wait();
}

child_options as_unprivileged_user(bool unprivileged = true) {
    child_options options;
    if (unprivileged) {
        options.user = unprivileged_account;
    }
    return options;
}

void give_to_unprivileged_user(const fs::path& path) {
    ASSERT_EQ(lchown(path.c_str(), unprivileged_user, unprivileged_group), 0) << path;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// An encrypted file of `plain`, made by the binary in `dir` as `name`; the state files it
// leaves are removed again.
void encrypt_into(const scratch_dir& dir, const bytes& plain, const std::string& name) {
    write_file(dir / "plain.tmp", plain);
    ASSERT_EQ(run_quorvan({"-c", "plain.tmp", name}, dir.path(), full_key_line).status, 0);
    fs::remove(dir / "plain.tmp");
    fs::remove(dir / "iv.bin");
    fs::remove(dir / "counter.bin");
}

// A state file that exists but cannot be read is not a missing one: restarting it would
// hand every run the same IV.
TEST(SharedFiles, AStateFileThatCannotBeReadStopsEncryptionBeforeItsTitle) {
    SKIP_UNLESS_ROOT("to run as a user whom the file's permissions stop");
    struct unreadable_case {
        const char* file;
        mode_t mode;
    };
    for (const unreadable_case c : {unreadable_case{"iv.bin", 0200}, unreadable_case{"counter.bin", 0200},
                                    unreadable_case{"iv.bin", 0}}) {
        scratch_dir dir;
        give_to_unprivileged_user(dir.path());
        write_file(dir / "plain", text_bytes("secret"));
        const bytes state = random_bytes(c.file == std::string("iv.bin") ? 32 : 8, 5);
        write_file(dir / c.file, state);
        give_to_unprivileged_user(dir / c.file);
        fs::permissions(dir / c.file, static_cast<fs::perms>(c.mode));
        for (int repeat = 0; repeat < 2; ++repeat) {
            const run_result r = run({"-c", "plain", "out"}, dir, as_unprivileged_user());
            expect_run(r, "Error file " + std::string(c.file) + " can't be read\n", 1, c.file);
        }
        EXPECT_FALSE(fs::exists(dir / "out")) << c.file;
        fs::permissions(dir / c.file, fs::perms::owner_read);
        EXPECT_EQ(read_file(dir / c.file), state) << c.file;
    }
}

// A state file that can be read but not written (the user's own, made read-only) is
// neither a missing nor an unreadable one: it is read, and the run stops at its rewrite,
// saying so, with the file as it was.  Root passes the permission, so as root the run is
// another user's.
TEST(SharedFiles, AStateFileThatCannotBeWrittenStopsEncryptionAtItsRewrite) {
    const bool as_root = geteuid() == 0;
    for (const char* name : {"iv.bin", "counter.bin"}) {
        scratch_dir dir;
        write_file(dir / "plain", text_bytes("secret"));
        ASSERT_EQ(run({"-c", "plain", "first"}, dir).status, 0) << name;
        const bytes state = read_file(dir / name);
        if (as_root) {
            for (const fs::path& p : {dir.path(), dir / "iv.bin", dir / "counter.bin"}) {
                give_to_unprivileged_user(p);
            }
        }
        fs::permissions(dir / name, fs::perms::owner_read);
        const run_result r = run({"-c", "plain", "out"}, dir, as_unprivileged_user(as_root));
        expect_run(r, "Error file " + std::string(name) + " can't be written\n", 1, name);
        EXPECT_FALSE(fs::exists(dir / "out")) << name;
        EXPECT_EQ(read_file(dir / name), state) << name;
    }
}

// A shared file's name as a link another user planted, the run it stops, and its line.
struct planted_case {
    const char* name;
    names args;
    std::string error;
};
const planted_case planted_cases[] = {
    {"temp.bin", {"-d", "enc", "out"}, "Error file temp.bin can't be create\n"},
    {"iv.bin", {"-c", "plain", "out"}, "Error file iv.bin can't be read\n"},
    {"counter.bin", {"-c", "plain", "out"}, "Error file counter.bin can't be read\n"},
};

// In a directory that others can write to, a link one of them made is never followed:
// its target is neither written, cut, nor created.
TEST(SharedFiles, ALinkPlantedByAnotherUserIsNotFollowed) {
    SKIP_UNLESS_ROOT("to make a link that belongs to another user");
    const bytes victim = random_bytes(1000, 77);
    for (const planted_case& c : planted_cases) {
        for (const bool target_exists : {true, false}) {
            scratch_dir dir;
            scratch_dir elsewhere;
            const std::string what = std::string(c.name) + (target_exists ? " to a file" : " to nowhere");
            write_file(dir / "plain", text_bytes("secret"));
            encrypt_into(dir, text_bytes("plaintext that must stay private"), "enc");
            if (target_exists) {
                write_file(elsewhere / "victim", victim);
            }
            fs::create_symlink(elsewhere / "victim", dir / c.name);
            give_to_unprivileged_user(dir / c.name);
            const run_result r = run(c.args, dir);
            const std::string title = c.args[0] == "-d" ? decrypt_banner("enc") : "";
            expect_run(r, title + c.error, 1, what);
            if (target_exists) {
                EXPECT_EQ(read_file(elsewhere / "victim"), victim) << what;
            } else {
                EXPECT_EQ(list_dir(elsewhere.path()), names{}) << what;
            }
            EXPECT_FALSE(fs::exists(dir / "out")) << what;
        }
    }
}

// The planted link is refused before its target is opened or locked: opening it tells
// the link's owner that a run came (and what its name leads to), and a run that locked
// it would wait for as long as the owner holds the target locked.
TEST(SharedFiles, APlantedLinkIsRefusedBeforeItsTargetIsOpenedOrLocked) {
    SKIP_UNLESS_ROOT("to make a link that belongs to another user");
    for (const planted_case& c : planted_cases) {
        scratch_dir dir;
        scratch_dir elsewhere;
        write_file(dir / "plain", text_bytes("secret"));
        encrypt_into(dir, text_bytes("plaintext that must stay private"), "enc");
        write_file(elsewhere / "victim", random_bytes(1000, 78));
        const int held = ::open((elsewhere / "victim").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(opens, 0);
        ASSERT_GE(inotify_add_watch(opens, (elsewhere / "victim").c_str(), IN_OPEN), 0);
        fs::create_symlink(elsewhere / "victim", dir / c.name);
        give_to_unprivileged_user(dir / c.name);

        quorvan_child child(c.args, dir.path(), full_key_line);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (child.running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(child.running()) << c.name << ": the run waits for the target's lock";
        if (child.running()) {
            child.send(SIGKILL);
        }
        const std::string title = c.args[0] == "-d" ? decrypt_banner("enc") : "";
        expect_run(child.wait(), title + c.error, 1, c.name);
        char event[sizeof(inotify_event) + NAME_MAX + 1];
        EXPECT_LT(read(opens, event, sizeof event), 0) << c.name << ": the target was opened";
        close(opens);
        close(held);
    }
}

// A regular temp.bin of another user's is not filled with this run's plaintext either.
TEST(SharedFiles, AnotherUsersTempBinIsNeverFilled) {
    SKIP_UNLESS_ROOT("to make a file that belongs to another user");
    scratch_dir dir;
    encrypt_into(dir, text_bytes("plaintext that must stay private"), "enc");
    const bytes theirs = random_bytes(500, 3);
    write_file(dir / "temp.bin", theirs);
    give_to_unprivileged_user(dir / "temp.bin");
    const run_result r = run({"-d", "enc", "out"}, dir);
    expect_run(r, decrypt_banner("enc") + "Error file temp.bin can't be create\n", 1, "");
    EXPECT_EQ(read_file(dir / "temp.bin"), theirs);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A link the user made, to put temp.bin or the state somewhere else, keeps working; so
// does one of root's for another user.  A link to a missing file creates it, complete.
TEST(SharedFiles, LinksOfTheUsersOwnOrOfRootsAreFollowed) {
    for (const bool as_other_user : {false, true}) {
        if (as_other_user && geteuid() != 0) {
            continue;  // the case of root's link needs a second user
        }
        scratch_dir dir;
        fs::create_directory(dir / "elsewhere");
        if (as_other_user) {
            give_to_unprivileged_user(dir.path());
            give_to_unprivileged_user(dir / "elsewhere");
        }
        const bytes plain = random_bytes(5000, 8);
        write_file(dir / "plain", plain);
        if (as_other_user) {
            give_to_unprivileged_user(dir / "plain");  // readable under any umask
        }
        for (const char* name : {"temp.bin", "iv.bin", "counter.bin"}) {
            fs::create_symlink(fs::path("elsewhere") / name, dir / name);
        }
        const child_options options = as_unprivileged_user(as_other_user);
        ASSERT_EQ(run({"-c", "plain", "enc"}, dir, options).status, 0) << as_other_user;
        EXPECT_EQ(read_file(dir / "elsewhere" / "counter.bin"), bytes({0, 0, 0, 0, 0, 0, 0, 2}))
            << as_other_user;
        EXPECT_EQ(read_file(dir / "elsewhere" / "iv.bin").size(), 32u) << as_other_user;
        const run_result r = run({"-d", "enc", "back"}, dir, options);
        expect_run(r, decrypt_banner("enc") + decrypt_done, 0, std::to_string(as_other_user));
        EXPECT_EQ(read_file(dir / "back"), plain) << as_other_user;
        EXPECT_EQ(read_file(dir / "elsewhere" / "temp.bin").size(),
                  encrypted_length(plain.size()) - block_length);
        EXPECT_TRUE(fs::is_symlink(dir / "temp.bin")) << as_other_user;
    }
}

// temp.bin holds the plaintext: it is owner-only however it came to be, while the output
// keeps the umask's mode, as other tools' outputs do.
TEST(SharedFiles, TempBinIsOwnerOnly) {
    const mode_t saved = umask(022);
    for (const bool existed : {false, true}) {
        scratch_dir dir;
        encrypt_into(dir, random_bytes(100, 1), "enc");
        if (existed) {
            write_file(dir / "temp.bin", random_bytes(10, 2));
            fs::permissions(dir / "temp.bin", static_cast<fs::perms>(0644));
        }
        const run_result r = run({"-d", "enc", "out"}, dir);
        expect_run(r, decrypt_banner("enc") + decrypt_done, 0, std::to_string(existed));
        EXPECT_EQ(mode_of(dir / "temp.bin"), 0600u) << existed;
        EXPECT_EQ(mode_of(dir / "out"), 0644u) << existed;
    }
    umask(saved);
}

// A new temp.bin is owner-only from the moment it exists, on each road to its creation:
// under a private name then linked, renamed where there are no hard links, made in place
// where renames take no flags either, and as the target of the user's own link.  No run
// may change its mode, so a mode that let others read it until then would fail the run.
TEST(SharedFiles, ANewTempBinIsOwnerOnlyFromItsCreation) {
    if (!system_calls_can_be_made_to_fail()) {
        GTEST_SKIP()
            << "no seccomp filter can be set here to refuse changes of mode (an emulator refuses them)";
    }
    const struct {
        const char* what;
        bool no_hard_links;
        bool no_flagged_renames;
        bool through_link;
    } cases[] = {
        {"linked", false, false, false},
        {"renamed", true, false, false},
        {"in place", true, true, false},
        {"through a link", false, false, true},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        encrypt_into(dir, random_bytes(100, 3), "enc");
        if (c.through_link) {
            fs::create_directory(dir / "elsewhere");
            fs::create_symlink(fs::path("elsewhere") / "temp.bin", dir / "temp.bin");
        }
        child_options options;
        options.no_hard_links = c.no_hard_links;
        options.no_flagged_renames = c.no_flagged_renames;
        options.refused_mode_changes = true;
        // The umask leaves a mode for others to read that creation did not rule out.
        options.before_exec = [] { umask(022); };
        const run_result r = run({"-d", "enc", "out"}, dir, options);
        expect_run(r, decrypt_banner("enc") + decrypt_done, 0, c.what);
        EXPECT_EQ(mode_of(c.through_link ? dir / "elsewhere" / "temp.bin" : dir / "temp.bin"), 0600u)
            << c.what;
        EXPECT_EQ(list_dir(dir.path()), (c.through_link ? names{"elsewhere", "enc", "out", "temp.bin"}
                                                        : names{"enc", "out", "temp.bin"}))
            << c.what;
    }
}

// An output that is a state file, under any spelling, would be cut back to the state's
// size by the next "-c": it is refused and nothing is written into it.
TEST(Outputs, AStateFileIsRefusedAsOutput) {
    struct state_output_case {
        const char* option;
        std::string output;
        std::function<void(const scratch_dir&)> setup;
        const char* state_file;
    };
    const auto nothing = [](const scratch_dir&) {};
    const auto link_to = [](const std::string& link, const std::string& target) {
        return [=](const scratch_dir& d) { fs::create_symlink(target, d / link); };
    };
    const auto hard_link_to_iv = [](const scratch_dir& d) {
        write_file(d / "iv.bin", random_bytes(32, 1));
        fs::create_hard_link(d / "iv.bin", d / "also-iv");
    };
    const state_output_case cases[] = {
        {"-c", "iv.bin", nothing, "iv.bin"},
        {"-c", "./counter.bin", nothing, "counter.bin"},
        {"-c", "@/iv.bin", nothing, "iv.bin"},
        {"-c", "link", link_to("link", "iv.bin"), "iv.bin"},
        {"-c", "also-iv", hard_link_to_iv, "iv.bin"},
        // "-d" makes no state file: one that is missing is refused by where it would be.
        {"-d", "iv.bin", nothing, "iv.bin"},
        {"-d", "sub/../counter.bin", [](const scratch_dir& d) { fs::create_directory(d / "sub"); },
         "counter.bin"},
        {"-d", "dangling", link_to("dangling", "./iv.bin"), "iv.bin"},
    };
    for (const state_output_case& c : cases) {
        scratch_dir dir;
        const std::string output = in_dir(c.output, dir.path());
        const std::string what = std::string(c.option) + " " + output;
        write_file(dir / "plain", random_bytes(1000, 4));
        encrypt_into(dir, random_bytes(1000, 5), "enc");
        c.setup(dir);
        const bool encrypting = c.option == std::string("-c");
        const run_result r = run({c.option, encrypting ? "plain" : "enc", output}, dir);
        const std::string title = encrypting ? encrypt_banner("plain") : decrypt_banner("enc");
        expect_run(r, title + "Error output file is " + c.state_file + "\n", 1, what);
        if (encrypting) {
            EXPECT_EQ(fs::file_size(dir / "iv.bin"), 32u) << what;
            EXPECT_EQ(fs::file_size(dir / "counter.bin"), 8u) << what;
        } else {
            EXPECT_FALSE(fs::exists(dir / c.state_file)) << what;
        }
    }
}

// "-d f f" writes the plaintext under a private name beside f: it fits wherever f does.
TEST(Outputs, DecryptingAFileOntoItselfWorksAtTheLongestName) {
    scratch_dir dir;
    const std::string name(255, 'n');
    const bytes plain = random_bytes(3000, 6);
    encrypt_into(dir, plain, name);
    const run_result r = run({"-d", name, name}, dir);
    expect_run(r, decrypt_banner(name) + decrypt_done, 0, "");
    EXPECT_EQ(read_file(dir / name), plain);
    EXPECT_EQ(list_dir(dir.path()), (names{name, "temp.bin"}));
}

// An existing output, longer or shorter than the new content, is written over in place
// (the same file, not a replacement) and cut to the new length; so is temp.bin.
TEST(Outputs, AnExistingOutputIsWrittenOverInPlaceAndCut) {
    for (const std::size_t old_size : {std::size_t{10}, std::size_t{200000}}) {
        scratch_dir dir;
        const bytes plain = random_bytes(70000, 7);
        write_file(dir / "plain", plain);
        write_file(dir / "enc", random_bytes(old_size, 8));
        write_file(dir / "back", random_bytes(old_size, 9));
        write_file(dir / "temp.bin", random_bytes(old_size, 10));
        const ino_t enc_inode = inode_of(dir / "enc");
        const ino_t back_inode = inode_of(dir / "back");
        const ino_t temp_inode = inode_of(dir / "temp.bin");
        ASSERT_EQ(run({"-c", "plain", "enc"}, dir).status, 0) << old_size;
        EXPECT_EQ(fs::file_size(dir / "enc"), encrypted_length(plain.size())) << old_size;
        const run_result r = run({"-d", "enc", "back"}, dir);
        expect_run(r, decrypt_banner("enc") + decrypt_done, 0, std::to_string(old_size));
        EXPECT_EQ(read_file(dir / "back"), plain) << old_size;
        EXPECT_EQ(fs::file_size(dir / "temp.bin"), encrypted_length(plain.size()) - block_length) << old_size;
        EXPECT_EQ(inode_of(dir / "enc"), enc_inode) << old_size;
        EXPECT_EQ(inode_of(dir / "back"), back_inode) << old_size;
        EXPECT_EQ(inode_of(dir / "temp.bin"), temp_inode) << old_size;
    }
}

// A wrong key whose last block cannot end a file is known from the file's end, before the
// output is touched: an existing output keeps its content.
TEST(Outputs, AWrongKeyLeavesAnExistingOutputUntouched) {
    scratch_dir dir;
    encrypt_into(dir, random_bytes(5000, 11), "enc");
    const bytes old_output = random_bytes(777, 12);
    write_file(dir / "out", old_output);
    int refused = 0;
    for (char k = 'a'; k <= 'z'; ++k) {
        const std::string wrong_key(20, k);
        quorvan_child child({"-d", "enc", "out"}, dir.path(), wrong_key + "\n");
        const run_result r = child.wait();
        if (r.status == 1) {
            expect_run(r, decrypt_banner("enc") + "Error wrong key or damaged file\n", 1, wrong_key);
            EXPECT_EQ(read_file(dir / "out"), old_output) << wrong_key;
            ++refused;
        } else {
            write_file(dir / "out", old_output);  // a garbled plaintext of a plausible length
        }
    }
    EXPECT_GT(refused, 0);
}

// The count in the final block's last byte is at most 31.  A damaged file whose final
// block decrypts to 32 or more is refused from its end, as a wrong key is, and an
// existing output keeps its content; one ending in 31 opens.
TEST(Outputs, AFinalCountAbove31IsRefusedAndLeavesAnExistingOutputAsItWas) {
    const bytes plain = random_bytes(5000, 14);  // 156 whole blocks, then the final one
    reference_cipher cipher;
    const bytes sound = cipher.encrypt(plain, block_at(random_bytes(32, 15), 0));
    const bytes old_output = random_bytes(777, 16);
    for (const std::uint8_t count : {31, 32, 33, 255}) {
        // The final block made anew, chained on the block before it, holding `count`.
        bytes file = sound;
        block final_plain{};
        final_plain[block_length - 1] = count;
        block chain = block_at(file, file.size() - 2 * block_length);
        block last{};
        cipher.cbc().encrypt(chain, final_plain.data(), last.data(), 1);
        std::copy(last.begin(), last.end(), file.end() - block_length);
        scratch_dir dir;
        write_file(dir / "enc", file);
        write_file(dir / "out", old_output);
        const run_result r = run({"-d", "enc", "out"}, dir);
        if (count <= 31) {
            expect_run(r, decrypt_banner("enc") + decrypt_done, 0, std::to_string(count));
            bytes expected = plain;  // the whole blocks, then `count` bytes of the final block
            expected.resize(156 * block_length + count);
            std::copy_n(final_plain.begin(), count, expected.end() - count);
            EXPECT_EQ(read_file(dir / "out"), expected) << int{count};
        } else {
            expect_run(r, decrypt_banner("enc") + "Error wrong key or damaged file\n", 1,
                       std::to_string(count));
            EXPECT_EQ(read_file(dir / "out"), old_output) << int{count};
        }
    }
}

// Between the decryption into temp.bin and the copy from it, someone who can write the
// folder puts another file under its name.  That file is not what this run decrypted:
// the run stops, and no byte of it reaches the output.
TEST(Outputs, ATempBinSwappedBeforeTheCopyIsRefused) {
    scratch_dir dir;
    // The encrypted file is one whole chunk: the run decrypts all of it into temp.bin,
    // then waits for the end of its input, which the test gives only after the swap.
    encrypt_into(dir, random_bytes(pipeline_chunk_size - 2 * block_length, 17), "enc");
    const bytes encrypted = read_file(dir / "enc");
    ASSERT_EQ(encrypted.size(), pipeline_chunk_size);
    const auto stream_size = static_cast<long long>(encrypted.size() - block_length);
    ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0);
    const sigpipe_ignored no_sigpipe;
    quorvan_child child({"-d", "in.fifo", "out"}, dir.path(), full_key_line);
    const int fd = open_fifo_for_writing(dir / "in.fifo", child);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all_to(fd, encrypted));
    ASSERT_TRUE(wait_for([&] { return file_size_or_missing(dir / "temp.bin") == stream_size; }, child));
    write_file(dir / "forged", bytes(encrypted.size(), 'F'));
    fs::rename(dir / "forged", dir / "temp.bin");
    ::close(fd);
    expect_run(child.wait(), decrypt_banner("in.fifo") + "Error file temp.bin doesn't exist\n", 1, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// An output made through a link to a missing file is this run's own: a failure removes
// it, and leaves the link as it was.
TEST(Outputs, AnOutputMadeThroughALinkIsRemovedWhenTheRunFails) {
    scratch_dir dir;
    fs::create_directory(dir / "unreadable");  // a directory opens, but cannot be read
    fs::create_symlink("target", dir / "link");
    const run_result r = run({"-c", "unreadable", "link"}, dir);
    expect_run(r, encrypt_banner("unreadable") + "Error file unreadable can't be read\n", 1, "");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "target"));
}

}  // namespace
}  // namespace quorvan::testing
