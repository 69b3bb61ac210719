// What a power cut must not undo is forced to the disk, and a force the disk fails is a
// failed write: iv.bin before an output gets its IV, a new state file's content before
// its name, the replacement of "-d f f" before it takes the name, and the folder after a
// name that must stay.  Nothing else is forced, so a run that needs no force succeeds
// where forcing fails (which of the state files are forced, and in what order,
// tools/crash_states.py checks).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

using names = std::vector<std::string>;

struct forced_case {
    const char* what;
    bool state_files;  // the directory holds the state files of an earlier "-c"
    names removed;     // and then lost these of them
    std::vector<std::string> args;
    std::string console;  // after nothing ("-c" fails before its banner) or the banner
    int status;
    names files_after;
};

TEST(FailingForce, IsAFailedWriteOfTheFileItConcernsAndLeavesNothingHalfDone) {
    if (!system_calls_can_be_made_to_fail()) {
        GTEST_SKIP() << "no seccomp filter can be set here to make fsync fail (an emulator refuses them)";
    }
    const bytes plain = random_bytes(3000, 41);
    const forced_case cases[] = {
        // The state is rewritten but not known to be on the disk: no output may carry it.
        {"-c beside state files",
         true,
         {},
         {"-c", "plain", "out"},
         "Error file iv.bin can't be written\n",
         1,
         {"counter.bin", "enc", "iv.bin", "plain"}},
        // A new state file whose content did not reach the disk never gets its name.
        {"-c in a new folder",
         false,
         {},
         {"-c", "plain", "out"},
         "Error file iv.bin can't be written\n",
         1,
         {"plain"}},
        // counter.bin's rewrite is not forced, but a new one's content is.
        {"-c beside iv.bin alone",
         true,
         {"counter.bin"},
         {"-c", "plain", "out"},
         "Error file counter.bin can't be written\n",
         1,
         {"enc", "iv.bin", "plain"}},
        {"-d f f",
         true,
         {},
         {"-d", "enc", "enc"},
         decrypt_banner("enc") + "Error file enc can't be written\n",
         1,
         {"counter.bin", "enc", "iv.bin", "plain", "temp.bin"}},
        // The input survives a cut: an ordinary output is not forced.
        {"-d to a new output",
         true,
         {},
         {"-d", "enc", "out"},
         decrypt_banner("enc") + decrypt_done,
         0,
         {"counter.bin", "enc", "iv.bin", "out", "plain", "temp.bin"}},
    };
    for (const forced_case& c : cases) {
        scratch_dir dir;
        write_file(dir / "plain", plain);
        std::vector<bytes> given_ivs;  // the IVs that files of this directory hold
        if (c.state_files) {
            ASSERT_EQ(run_quorvan({"-c", "plain", "enc"}, dir.path(), full_key_line).status, 0) << c.what;
            given_ivs = {read_file(dir / "iv.bin")};
        }
        for (const std::string& name : c.removed) {
            std::filesystem::remove(dir / name);
        }
        const bytes encrypted = c.state_files ? read_file(dir / "enc") : bytes{};
        child_options options;
        options.failing_forces = true;
        quorvan_child child(c.args, dir.path(), full_key_line, options);
        expect_run(child.wait(), c.console, c.status, c.what);
        EXPECT_EQ(list_dir(dir.path()), c.files_after) << c.what;
        if (c.state_files) {
            EXPECT_TRUE(read_file(dir / "enc") == encrypted) << c.what << ": the input changed";
        }
        if (c.status == 0) {
            EXPECT_TRUE(read_file(dir / "out") == plain) << c.what;
        }
        // Whatever the failed run left, the next "-c" gets an IV that no file holds yet.
        ASSERT_EQ(run_quorvan({"-c", "plain", "next"}, dir.path(), full_key_line).status, 0) << c.what;
        const bytes next = read_file(dir / "next");
        EXPECT_EQ(std::count(given_ivs.begin(), given_ivs.end(), bytes(next.begin(), next.begin() + 32)), 0)
            << c.what;
    }
}

// A folder is forced after the names that a power cut must not undo: a new iv.bin's (a
// new counter.bin's may be lost), and the rename that puts the plaintext of "-d f f" in
// place.  A force that fails
// there fails the run, although the names are made by then: f holds its plaintext whole,
// and no private file is left.  A run that makes no such name forces no folder.
TEST(FailingFolderForce, FailsTheRunWhoseNamesItWouldKeep) {
    if (!system_calls_can_be_made_to_fail()) {
        GTEST_SKIP() << "no seccomp filter can be set here to make fsync fail (an emulator refuses them)";
    }
    const bytes plain = random_bytes(3000, 42);
    const struct {
        const char* what;
        bool state_files;  // the directory holds the state files of an earlier "-c"
        names removed;     // and then lost these of them
        std::vector<std::string> args;
        std::string console;
        int status;
        names files_after;
        const char* plaintext;  // a file that holds the plaintext afterwards
    } cases[] = {
        {"-d f f",
         true,
         {},
         {"-d", "enc", "enc"},
         decrypt_banner("enc") + "Error file enc can't be written\n",
         1,
         {"counter.bin", "enc", "iv.bin", "plain", "temp.bin"},
         "enc"},
        {"-c in a new folder",
         false,
         {},
         {"-c", "plain", "out"},
         "Error file iv.bin can't be written\n",
         1,
         {"counter.bin", "iv.bin", "plain"},
         "plain"},
        {"-c beside state files",
         true,
         {},
         {"-c", "plain", "out"},
         encrypt_banner("plain") + encrypt_done,
         0,
         {"counter.bin", "enc", "iv.bin", "out", "plain"},
         "plain"},
        {"-c beside iv.bin alone",
         true,
         {"counter.bin"},
         {"-c", "plain", "out"},
         encrypt_banner("plain") + encrypt_done,
         0,
         {"counter.bin", "enc", "iv.bin", "out", "plain"},
         "plain"},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir / "plain", plain);
        if (c.state_files) {
            ASSERT_EQ(run_quorvan({"-c", "plain", "enc"}, dir.path(), full_key_line).status, 0) << c.what;
        }
        for (const std::string& name : c.removed) {
            std::filesystem::remove(dir / name);
        }
        child_options options;
        options.failing_folder_forces = true;
        quorvan_child child(c.args, dir.path(), full_key_line, options);
        expect_run(child.wait(), c.console, c.status, c.what);
        EXPECT_EQ(list_dir(dir.path()), c.files_after) << c.what;
        EXPECT_TRUE(read_file(dir / c.plaintext) == plain) << c.what;
    }
}

}  // namespace
}  // namespace quorvan::testing
