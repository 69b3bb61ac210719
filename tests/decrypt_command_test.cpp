// "-d" through the real binary, round trips with "-c", and the frozen known-answer file
// that pins the file format.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdio>
#include <filesystem>
#include <functional>

#include "cipher_test_support.h"
#include "filecrypt/iv_state.h"
#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

using names = std::vector<std::string>;

// Files built in memory share this IV, so their bytes depend on plaintext and key alone. The IV is
// the first block of the file, which is where "-d" finds it.
const block fixed_iv = random_block(4242);

// An encrypted file made in memory, so that "-d" is tried without "-c" having run.
bytes encrypted(const bytes& plain) {
    reference_cipher cipher;
    return cipher.encrypt(plain, fixed_iv);
}

// What temp.bin must hold after a complete decryption: the blocks after the IV, decrypted, with
// the final block and its count byte still on. Passing another key gives the garbled stream that a
// run with that wrong key must produce.
bytes stream_of(const bytes& file, const std::string& key = full_key) {
    reference_cipher cipher(key);
    return cipher.stream(file);
}

// Success means the banner with the input name as it was given, the closing text and status 0. The
// output file is left for the caller to check.
void expect_decrypted(const run_result& r, const std::string& input, const std::string& what) {
    expect_run(r, decrypt_banner(input) + decrypt_done, 0, what);
}

TEST(DecryptCommand, EncryptThenDecryptGivesEveryLengthBack) {
    // Both sides of one and two blocks of 32, where the final block goes from nearly full to
    // empty, then sizes just past 1 MiB and just short of 3 MiB.
    const std::size_t lengths[] = {
        0, 1, 31, 32, 33, 63, 64, 65, 100, 4097, 100003, (1u << 20) + 13, (3u << 20) - 5};
    for (const std::size_t length : lengths) {
        scratch_dir dir;
        const bytes plain = random_bytes(length, 900 + length);
        write_file(dir / "plain", plain);
        const run_result enc = run_quorvan({"-c", "plain", "cipher"}, dir.path(), full_key_line);
        EXPECT_EQ(enc.out, encrypt_banner("plain") + encrypt_done) << length;
        const bytes cipher = read_file(dir / "cipher");
        EXPECT_EQ(cipher.size(), encrypted_length(length)) << length;

        const run_result dec = run_quorvan({"-d", "cipher", "back"}, dir.path(), full_key_line);
        expect_decrypted(dec, "cipher", std::to_string(length));
        // The exact listing catches leftovers. counter.bin and iv.bin come from "-c"; the
        // decryption adds just its output and temp.bin.
        EXPECT_EQ(list_dir(dir.path()),
                  (names{"back", "cipher", "counter.bin", "iv.bin", "plain", "temp.bin"}))
            << length;
        EXPECT_EQ(read_file(dir / "back"), plain) << length;
        // temp.bin keeps the whole decrypted stream, final block included.
        const bytes temp = read_file(dir / "temp.bin");
        // There is a final block even when the plaintext ends on a block boundary: 0 bytes give
        // 32, 31 give 32, 32 give 64 and 33 give 64.
        EXPECT_EQ(temp.size(), (length / 32 + 1) * 32) << length;
        EXPECT_EQ(temp, stream_of(cipher)) << length;
        EXPECT_EQ(read_file(dir / "cipher"), cipher) << length;
    }
}

TEST(DecryptCommand, TheRoadOfOneHundredBytes) {
    scratch_dir dir;
    const bytes plain = random_bytes(100, 100);
    write_file(dir / "plain", plain);
    run_quorvan({"-c", "plain", "cipher"}, dir.path(), full_key_line);
    EXPECT_EQ(fs::file_size(dir / "cipher"), 160u);  // IV, three blocks, final block
    expect_decrypted(run_quorvan({"-d", "cipher", "back"}, dir.path(), full_key_line), "cipher", "road");
    const bytes temp = read_file(dir / "temp.bin");
    // The 160 bytes of the file less the IV block: three full blocks and the final one, which
    // carries the last 4 bytes of plaintext and, in its last byte, their count.
    ASSERT_EQ(temp.size(), 128u);
    EXPECT_EQ(temp.back(), 4);  // 128 - 32 + 4 = 100
    EXPECT_EQ(read_file(dir / "back"), plain);
}

// This works because the whole input is decrypted into temp.bin before the output is opened.
// Writing straight to the output would truncate the input while it was still to be read.
TEST(DecryptCommand, TheSameNameInAndOutReplacesTheFileByItsDecryption) {
    scratch_dir dir;
    const bytes plain = random_bytes(1000, 5);
    write_file(dir / "file", encrypted(plain));
    expect_decrypted(run_quorvan({"-d", "file", "file"}, dir.path(), full_key_line), "file", "in place");
    EXPECT_EQ(read_file(dir / "file"), plain);
    // No iv.bin or counter.bin: decryption takes its IV from the file and leaves the encryption
    // state uncreated.
    EXPECT_EQ(list_dir(dir.path()), (names{"file", "temp.bin"}));
}

TEST(DecryptCommand, BytesAfterTheLastWholeBlockAreIgnored) {
    const bytes plain = random_bytes(70, 8);
    // Each count is below 32, so the tail never makes up a block. The 70 bytes encrypt to 128, and
    // 31 more make 159, still the IV and three whole blocks.
    for (const std::size_t extra : {1, 17, 31}) {
        scratch_dir dir;
        bytes file = encrypted(plain);
        const bytes stream = stream_of(file);
        const bytes junk = random_bytes(extra, extra);
        file.insert(file.end(), junk.begin(), junk.end());
        write_file(dir / "enc", file);
        expect_decrypted(run_quorvan({"-d", "enc", "out"}, dir.path(), full_key_line), "enc",
                         std::to_string(extra));
        EXPECT_EQ(read_file(dir / "out"), plain) << extra;
        // Compared with the stream taken before the junk was added, so a partial block that was
        // decrypted anyway would show here.
        EXPECT_EQ(read_file(dir / "temp.bin"), stream) << extra;
    }
}

// No whole block after the IV means no final block and so no length: the file cannot
// come from an encryption.
TEST(DecryptCommand, AFileWithoutAWholeBlockAfterItsIvIsReportedDamaged) {
    // Up to 31 bytes even the IV is cut short; from 32 to 63 it is there but no whole block
    // follows. 64 would be the first size with a final block to judge.
    for (const std::size_t size : {0, 1, 31, 32, 33, 63}) {
        scratch_dir dir;
        write_file(dir / "enc", random_bytes(size, size));
        write_file(dir / "temp.bin", random_bytes(300, 1));  // an older one is written over
        const run_result r = run_quorvan({"-d", "enc"}, dir.path(), full_key_line);
        expect_run(r, decrypt_banner("enc") + "Error wrong key or damaged file\n", 1, std::to_string(size));
        // The run was given no output name, so this also shows that the default output.txt was not
        // created.
        EXPECT_EQ(list_dir(dir.path()), (names{"enc", "temp.bin"})) << size;
        // Empty, not removed: the older 300 bytes are gone, and there was no block to put in their
        // place.
        EXPECT_TRUE(read_file(dir / "temp.bin").empty()) << size;
    }
}

// A wrong key is found out only when the last decrypted byte cannot be a count; other
// wrong keys give garbled bytes of the length that byte tells.
TEST(DecryptCommand, WrongKeysGiveTheDamagedMessageOrGarbledOutput) {
    const bytes plain = random_bytes(200, 10);
    const bytes file = encrypted(plain);
    std::optional<std::string> past_the_end;
    std::optional<std::string> in_range;
    // Looks for one wrong key of each kind. If last bytes are spread evenly, 32 of 256 values pass
    // as a count, about one key in eight, so both turn up early; the bound just stops the search
    // from running on.
    for (int n = 0; n < 1000 && !(past_the_end && in_range); ++n) {
        // Fourteen letters and six digits make keys of twenty characters, which fit the buffer
        // with their terminator.
        char key[32];
        std::snprintf(key, sizeof key, "WrongKeyNumber%06d", n);
        // A final block holds 0 to 31 bytes of plaintext, so 31 is the largest last byte that can
        // be a count and 32 the smallest that gives the key away.
        const std::uint8_t last = stream_of(file, key).back();
        (last > 31 ? past_the_end : in_range) = key;
    }
    ASSERT_TRUE(past_the_end && in_range);

    {
        scratch_dir dir;
        write_file(dir / "enc", file);
        write_file(dir / "out", text_bytes("kept"));
        const run_result r = run_quorvan({"-d", "enc", "out"}, dir.path(), *past_the_end + "\n");
        expect_run(r, decrypt_banner("enc") + "Error wrong key or damaged file\n", 1, "");
        // The garbled stream stays in temp.bin even though the run fails, because the count can be
        // judged only once the last block is decrypted.
        EXPECT_EQ(read_file(dir / "temp.bin"), stream_of(file, *past_the_end));
        EXPECT_EQ(read_file(dir / "out"), text_bytes("kept"));  // never opened
    }
    {
        scratch_dir dir;
        write_file(dir / "enc", file);
        const run_result r = run_quorvan({"-d", "enc", "out"}, dir.path(), *in_range + "\n");
        expect_decrypted(r, "enc", *in_range);
        const bytes stream = stream_of(file, *in_range);
        EXPECT_EQ(read_file(dir / "temp.bin"), stream);
        // The 200 bytes make a stream of 224, so the length is 192 plus the last byte: 200 with
        // the right key, where it is 8, and anything from 192 to 223 with a wrong one.
        const std::size_t length = stream.size() - 32 + stream.back();
        const bytes out = read_file(dir / "out");
        EXPECT_EQ(out, bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length)));
        EXPECT_NE(out, plain);
    }
}

TEST(DecryptCommand, EachFailurePrintsOneLineAndLeavesNoOutput) {
    const bytes file = encrypted(random_bytes(150, 14));
    const bytes stream = stream_of(file);
    // 77 is no multiple of 32, so this content cannot be taken for a decrypted stream.
    const bytes old_temp = random_bytes(77, 13);
    const auto temp_holds = [](const bytes& content) {
        return [content](const scratch_dir& d) { EXPECT_EQ(read_file(d / "temp.bin"), content); };
    };
    const auto no_check = [](const scratch_dir&) {};
    const auto nothing = [](const scratch_dir&) {};
    const auto with_old_temp = [&](const scratch_dir& d) { write_file(d / "temp.bin", old_temp); };
    const auto make_dir = [](const std::string& name) {
        // The name is captured by value because the returned function runs after the table is
        // built, when the string made from the literal is gone. A reference would dangle.
        return [name](const scratch_dir& d) { fs::create_directory(d / name); };
    };
    // The names left behind show how far each run got. A missing input fails before temp.bin is
    // touched, so an older one survives; a failed read removes temp.bin; an output that cannot be
    // created or written is met after the stream is complete, so temp.bin stays whole.
    const failure_case cases[] = {
        {"missing input",
         {"-d", "missing", "out"},
         with_old_temp,
         "Error file doesn't exist\n",
         {"enc", "temp.bin"},
         temp_holds(old_temp)},
        {"empty input name",
         {"-d", "", "out"},
         with_old_temp,
         "Error file doesn't exist\n",
         {"enc", "temp.bin"},
         temp_holds(old_temp)},
        {"temp.bin a directory",
         {"-d", "enc", "out"},
         make_dir("temp.bin"),
         "Error file temp.bin can't be create\n",
         {"enc", "temp.bin"},
         [](const scratch_dir& d) { EXPECT_TRUE(fs::is_directory(d / "temp.bin")); }},
        {"input a directory",
         {"-d", "adir", "out"},
         make_dir("adir"),
         "Error file adir can't be read\n",
         {"adir", "enc"},
         no_check},
        // This run wrote over the older temp.bin, then could not complete it.
        {"input a directory, older temp.bin",
         {"-d", "adir", "out"},
         [&](const scratch_dir& d) {
             // make_dir only returns a function; the second pair of parentheses runs it.
             make_dir("adir")(d);
             with_old_temp(d);
         },
         "Error file adir can't be read\n",
         {"adir", "enc"},
         no_check},
        {"empty output name",
         {"-d", "enc", ""},
         nothing,
         "Error file can't be create\n",
         {"enc", "temp.bin"},
         temp_holds(stream)},
        {"output in a missing directory",
         {"-d", "enc", "nodir/out"},
         nothing,
         "Error file can't be create\n",
         {"enc", "temp.bin"},
         temp_holds(stream)},
        {"output a directory",
         {"-d", "enc", "odir"},
         make_dir("odir"),
         "Error file can't be create\n",
         {"enc", "odir", "temp.bin"},
         temp_holds(stream)},
#if !defined(_WIN32)  // a device that is always full: Linux's /dev/full
        {"output on a full device",
         {"-d", "enc", "/dev/full"},
         nothing,
         "Error file /dev/full can't be written\n",
         {"enc", "temp.bin"},
         temp_holds(stream)},
#endif
    };
    expect_failures(
        cases, [&](const scratch_dir& d) { write_file(d / "enc", file); },
        [&](const scratch_dir& d, const char* what) { EXPECT_EQ(read_file(d / "enc"), file) << what; });
#if !defined(_WIN32)
    // The device must outlast the failed write: a run that removed its broken output without
    // regard to its kind could, with enough rights, delete /dev/full itself. The struct keyword is
    // needed because stat also names the function.
    struct stat st {};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
}

#if !defined(_WIN32)  // the write fails at a file size limit (RLIMIT_FSIZE)
// The stream would be 300032 bytes, so a cap of 65536 stops it part way. Unlike a wrong key, which
// leaves a complete stream, this leaves a torn one, and it must not stay.
TEST(DecryptCommand, ATempBinWriteFailurePartWayRemovesIt) {
    scratch_dir dir;
    write_file(dir / "enc", encrypted(random_bytes(300000, 15)));
    run_result r;
    {
        // The limit passes to the child process. The cap is set after the input is written, since
        // that file is itself larger than the cap, and its scope holds nothing but the run.
        const file_size_cap cap(64 * 1024);
        r = run_quorvan({"-d", "enc", "out"}, dir.path(), full_key_line);
    }
    expect_run(r, decrypt_banner("enc") + "Error file temp.bin can't be written\n", 1, "");
    EXPECT_EQ(list_dir(dir.path()), (names{"enc"}));
}
#endif

// The frozen pair was made once by tools/make_frozen_sample.py and is never remade: a
// build that encrypts the frozen plaintext to anything else has changed the format.
const std::string frozen_key = "FrozenKnownAnswer#20";

// Byte equality is possible because the scratch directory has no iv.bin or counter.bin, so the IV
// is derived from the fixed starting values. A second encryption in the same directory would get
// another IV and differ.
TEST(FrozenFile, AFreshEncryptionReproducesItByteForByte) {
    const fs::path data = QUORVAN_TEST_DATA;
    const bytes plain = read_file(data / "frozen_plain.bin");
    const bytes frozen = read_file(data / "frozen_cipher.bin");
    // 365 is eleven blocks and 13 bytes, so the sample has a partly filled final block and its
    // file is 416 bytes long, IV included.
    ASSERT_EQ(plain.size(), 365u);
    ASSERT_EQ(frozen.size(), encrypted_length(plain.size()));

    scratch_dir dir;
    write_file(dir / "plain", plain);
    const run_result r = run_quorvan({"-c", "plain", "cipher"}, dir.path(), frozen_key + "\n");
    EXPECT_EQ(r.out, encrypt_banner("plain") + encrypt_done);
    EXPECT_EQ(read_file(dir / "cipher"), frozen);

    // The reference code agrees, from the IV of a fresh directory.
    reference_cipher cipher(frozen_key);
    EXPECT_EQ(cipher.encrypt(plain, derive_iv(default_iv, counter_start)), frozen);
}

// Starts from the stored file with no state beside it, so it shows that files written earlier stay
// readable, whatever "-c" now writes.
TEST(FrozenFile, ItDecryptsBack) {
    const fs::path data = QUORVAN_TEST_DATA;
    scratch_dir dir;
    write_file(dir / "frozen", read_file(data / "frozen_cipher.bin"));
    expect_decrypted(run_quorvan({"-d", "frozen", "plain"}, dir.path(), frozen_key + "\n"), "frozen",
                     "frozen");
    EXPECT_EQ(read_file(dir / "plain"), read_file(data / "frozen_plain.bin"));
}

}  // namespace
}  // namespace quorvan::testing
