// "-c" through the real binary: the file it writes, its console texts, and what is left
// on disk after each way it can fail.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <functional>

#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

using names = std::vector<std::string>;

// An eight-byte count with its lowest byte last. The failure cases below expect this value too, so
// a run that fails still uses up a count.
const bytes counter_after_one_run = {0, 0, 0, 0, 0, 0, 0, 2};

// The output must be exactly the in-memory encryption of `plain` under the IV the run
// recorded in "iv.bin".
void expect_encryption_of(const scratch_dir& dir, const std::string& output, const bytes& plain) {
    const bytes file = read_file(dir / output);
    // Read after the run, because the IV is known only from this file. A second run in the same
    // directory before this check could leave a different IV here than the one the output was made
    // with.
    const bytes iv = read_file(dir / "iv.bin");
    // A failed ASSERT leaves only this helper, not the calling test, but it does keep block_at
    // from taking a block out of a file of the wrong size.
    ASSERT_EQ(iv.size(), static_cast<std::size_t>(block_length));
    reference_cipher cipher;
    EXPECT_EQ(file, cipher.encrypt(plain, block_at(iv, 0))) << plain.size();
}

TEST(EncryptCommand, WritesTheLayoutForEveryLength) {
    // Empty, a single byte, and both sides of one and two 32-byte blocks, where the number of
    // whole blocks changes; 100 leaves 4 bytes over after three blocks.
    for (const std::size_t length : {0, 1, 31, 32, 33, 63, 64, 65, 100}) {
        scratch_dir dir;
        const bytes plain = random_bytes(length, length + 1);
        write_file(dir / "plain", plain);
        const run_result r = run_quorvan({"-c", "plain", "cipher"}, dir.path(), full_key_line);
        expect_run(r, encrypt_banner("plain") + encrypt_done, 0, std::to_string(length));
        EXPECT_EQ(list_dir(dir.path()), (names{"cipher", "counter.bin", "iv.bin", "plain"})) << length;
        // Whole plaintext blocks plus two more: one ahead of the data and a final one, which is
        // there even when nothing is left over. So 31 bytes give 32 * (0 + 2) = 64, 32 give 96,
        // and 100 give 32 * (3 + 2) = 160.
        EXPECT_EQ(fs::file_size(dir / "cipher"), 32 * (length / 32 + 2)) << length;
        expect_encryption_of(dir, "cipher", plain);
        EXPECT_EQ(read_file(dir / "plain"), plain) << length;
    }
}

TEST(EncryptCommand, AnExistingLongerOutputIsCutToTheNewFile) {
    scratch_dir dir;
    const bytes plain = text_bytes("short");
    write_file(dir / "plain", plain);
    write_file(dir / "output.bin", random_bytes(10000, 9));
    // With no output name given, the run writes to output.bin.
    const run_result r = run_quorvan({"-c", "plain"}, dir.path(), full_key_line);
    EXPECT_EQ(r.status, 0);
    // Five bytes fill no whole block, so 32 * (0 + 2) = 64; any tail of the old 10000 bytes would
    // show here as a larger size.
    EXPECT_EQ(fs::file_size(dir / "output.bin"), 64u);
    expect_encryption_of(dir, "output.bin", plain);
}

TEST(EncryptCommand, AnOutputLinkToAMissingFileCreatesThatFile) {
    scratch_dir dir;
    const bytes plain = text_bytes("through a link");
    write_file(dir / "plain", plain);
    // The link dangles at this point, since nothing has created "target" yet.
    if (const auto refused = symlink_refusal("target", dir / "link")) {
        GTEST_SKIP() << *refused;
    }
    const run_result r = run_quorvan({"-c", "plain", "link"}, dir.path(), full_key_line);
    expect_run(r, encrypt_banner("plain") + encrypt_done, 0, "");
    // The link itself must survive: a run that put a new file in its place would leave "target"
    // missing.
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    ASSERT_TRUE(fs::is_regular_file(dir / "target"));
    expect_encryption_of(dir, "target", plain);
}

TEST(EncryptCommand, EachFailurePrintsOneLineAndLeavesNoOutput) {
    const auto nothing = [](const scratch_dir&) {};
    const auto make_dir = [](const scratch_dir& d) { fs::create_directory(d / "adir"); };
    // Each case gives its label, the arguments, a preparation step, the error line and the names
    // left in the directory. counter.bin and iv.bin appear in every list, even when the input is
    // missing.
    const failure_case cases[] = {
        {"missing input",
         {"-c", "missing", "out"},
         nothing,
         "Error file doesn't exist\n",
         {"counter.bin", "iv.bin", "plain"}},
        {"empty input name",
         {"-c", "", "out"},
         nothing,
         "Error file doesn't exist\n",
         {"counter.bin", "iv.bin", "plain"}},
        {"empty output name",
         {"-c", "plain", ""},
         nothing,
         "Error file can't be create\n",
         {"counter.bin", "iv.bin", "plain"}},
        {"output in a missing directory",
         {"-c", "plain", "nodir/out"},
         nothing,
         "Error file can't be create\n",
         {"counter.bin", "iv.bin", "plain"}},
        {"output a directory",
         {"-c", "plain", "adir"},
         make_dir,
         "Error file can't be create\n",
         {"adir", "counter.bin", "iv.bin", "plain"}},
#if !defined(_WIN32)  // a device that is always full: Linux's /dev/full
        {"output on a full device",
         {"-c", "plain", "/dev/full"},
         nothing,
         "Error file /dev/full can't be written\n",
         {"counter.bin", "iv.bin", "plain"}},
#endif
        {"input a directory",
         {"-c", "adir", "out"},
         make_dir,
         "Error file adir can't be read\n",
         {"adir", "counter.bin", "iv.bin", "plain"}},
        // The output was written over by this run, so its old content is gone either way: it
        // is removed rather than left holding a fragment.
        {"input a directory, default output existing",
         {"-c", "adir"},
         [&](const scratch_dir& d) {
             make_dir(d);
             write_file(d / "output.bin", random_bytes(500, 3));
         },
         "Error file adir can't be read\n",
         {"adir", "counter.bin", "iv.bin", "plain"}},
    };
    const bytes plain = random_bytes(100, 21);
    expect_failures(
        cases, [&](const scratch_dir& d) { write_file(d / "plain", plain); },
        [&](const scratch_dir& d, const char* what) {
            EXPECT_EQ(read_file(d / "plain"), plain) << what;
            // The count moves on for a failed run as well, exactly as for one that succeeds.
            EXPECT_EQ(read_file(d / "counter.bin"), counter_after_one_run) << what;
        });
#if !defined(_WIN32)
    // Removing a failed output must not extend to a device: run as root, an unlink of /dev/full
    // could succeed and damage the system for later tests.
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
}

#if !defined(_WIN32)  // the write fails at a file size limit (RLIMIT_FSIZE)
TEST(EncryptCommand, AWriteFailurePartWayRemovesTheOutput) {
    for (const bool existed : {false, true}) {
        scratch_dir dir;
        // 300000 bytes are 9375 whole blocks, so the full output would be 32 * 9377 = 300064
        // bytes, well past the 65536-byte cap below; the write therefore fails part way.
        const bytes plain = random_bytes(300000, 31);
        write_file(dir / "plain", plain);
        if (existed) {
            write_file(dir / "out", random_bytes(1000, 32));
        }
        // Declared outside the inner block so that the result outlives the cap, which covers just
        // the run and not the test's own file writes.
        run_result r;
        {
            const file_size_cap cap(64 * 1024);
            r = run_quorvan({"-c", "plain", "out"}, dir.path(), full_key_line);
        }
        expect_run(r, encrypt_banner("plain") + "Error file out can't be written\n", 1,
                   ::testing::PrintToString(existed));
        // "out" is absent in both rounds: the earlier 1000-byte file is not kept or restored
        // either.
        EXPECT_EQ(list_dir(dir.path()), (names{"counter.bin", "iv.bin", "plain"})) << existed;
        EXPECT_EQ(read_file(dir / "plain"), plain) << existed;
    }
}
#endif

}  // namespace
}  // namespace quorvan::testing
