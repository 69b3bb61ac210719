// File names beyond ASCII and beyond Windows' old limit of 260 characters, through the
// real binary: each command finds, prints and writes exactly the name it was given, on
// every system (a name is its UTF-8 bytes on the console and on the command line alike).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "filecrypt_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using names = std::vector<std::string>;

// A name as UTF-8 bytes, which is how the program prints it and how the file system of
// every system here stores it (Windows converts to and from UTF-16).
fs::path utf8_path(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

struct name_case {
    const char* what;
    std::string plain;
    std::string encrypted;
};

const name_case name_cases[] = {
    {"two-byte letters and a space", "r\xC3\xA9sum\xC3\xA9 final.txt", "r\xC3\xA9sum\xC3\xA9.enc"},
    {"Japanese and Cyrillic", "\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.enc"},
    {"a character outside the first plane", "note \xF0\x9F\x98\x80.txt", "\xF0\x9F\x98\x80"},
};

TEST(Names, AnyUnicodeNameGoesThereAndBack) {
    for (const name_case& c : name_cases) {
        scratch_dir dir;
        const bytes plain = random_bytes(70000, 3);
        write_file(dir.path() / utf8_path(c.plain), plain);
        expect_run(run_quorvan({"-c", c.plain, c.encrypted}, dir.path(), full_key_line),
                   encrypt_banner(c.plain) + encrypt_done, 0, c.what);
        const std::string back = "\xC3\xBC" + c.plain;  // u with diaeresis in front
        expect_run(run_quorvan({"-d", c.encrypted, back}, dir.path(), full_key_line),
                   decrypt_banner(c.encrypted) + decrypt_done, 0, c.what);
        EXPECT_EQ(read_file(dir.path() / utf8_path(back)), plain) << c.what;
        names expected{"counter.bin", "iv.bin", "temp.bin", c.plain, c.encrypted, back};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list_dir(dir.path()), expected) << c.what;
    }
}

// "-d f f" under a name of each kind: the file is replaced by its decryption in one step,
// keeps its permissions, and no second name is left beside it.
TEST(Names, DecryptingAFileOntoItselfKeepsItsNameAndPermissions) {
    for (const name_case& c : name_cases) {
        scratch_dir dir;
        const bytes plain = random_bytes(300000, 4);
        const fs::path file = dir.path() / utf8_path(c.encrypted);
        write_file(dir.path() / "plain", plain);
        expect_run(run_quorvan({"-c", "plain", c.encrypted}, dir.path(), full_key_line),
                   encrypt_banner("plain") + encrypt_done, 0, c.what);
        fs::remove(dir.path() / "plain");
        const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
        fs::permissions(file, mode);
        const fs::perms before = fs::status(file).permissions();

        expect_run(run_quorvan({"-d", c.encrypted, c.encrypted}, dir.path(), full_key_line),
                   decrypt_banner(c.encrypted) + decrypt_done, 0, c.what);
        EXPECT_EQ(read_file(file), plain) << c.what;
        EXPECT_EQ(fs::status(file).permissions(), before) << c.what;
        names expected{"counter.bin", "iv.bin", "temp.bin", c.encrypted};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list_dir(dir.path()), expected) << c.what;
    }
}

// A path of more than 260 characters, the old MAX_PATH of Windows, in folders below the
// working one: the input, the output and the decryption all reach it.
TEST(Names, APathPastTheOldWindowsLimitWorks) {
    scratch_dir dir;
    std::string deep;
    for (int level = 0; level < 6; ++level) {
        deep += std::string(50, static_cast<char>('a' + level)) + "/";
    }
    fs::create_directories(dir.path() / deep);
    const std::string plain_name = deep + "plain \xC3\xA9.txt";
    ASSERT_GT((dir.path() / plain_name).string().size(), 260U);
    const bytes plain = random_bytes(5000, 6);
    write_file(dir.path() / utf8_path(plain_name), plain);
    expect_run(run_quorvan({"-c", plain_name, deep + "enc"}, dir.path(), full_key_line),
               encrypt_banner(plain_name) + encrypt_done, 0, "-c");
    expect_run(run_quorvan({"-d", deep + "enc", deep + "back"}, dir.path(), full_key_line),
               decrypt_banner(deep + "enc") + decrypt_done, 0, "-d");
    EXPECT_EQ(read_file(dir.path() / deep / "back"), plain);
}

}  // namespace
}  // namespace quorvan::testing
