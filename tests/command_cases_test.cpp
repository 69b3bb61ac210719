// Behaviour the two commands share, as tables over both: the default output names, and
// the files that no spelling of a name may make a command overwrite.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cipher_test_support.h"
#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

using names = std::vector<std::string>;

// A file of `plain` encrypted under a fixed IV, made in memory.
bytes encrypted(const bytes& plain) {
    reference_cipher cipher;
    return cipher.encrypt(plain, random_block(4242));
}

// Without an output name each command writes its own default, over an older and longer
// file of that name; arguments after the output name are ignored.
TEST(Commands, EachWritesItsDefaultOutputAndIgnoresExtraArguments) {
    const struct {
        names args;
        std::string output;
    } cases[] = {
        {{"-c", "plain"}, "output.bin"},
        {{"-c", "plain", "out", "extra", "more"}, "out"},
        {{"-d", "enc"}, "output.txt"},
        {{"-d", "enc", "out", "extra", "more"}, "out"},
    };
    const bytes plain = random_bytes(70, 7);
    for (const auto& c : cases) {
        scratch_dir dir;
        write_file(dir / "plain", plain);
        write_file(dir / "enc", encrypted(plain));
        write_file(dir / c.output, random_bytes(5000, 8));
        const bool encrypting = c.args[0] == "-c";
        const run_result r = run_quorvan(c.args, dir.path(), full_key_line);
        expect_run(r,
                   encrypting ? encrypt_banner("plain") + encrypt_done : decrypt_banner("enc") + decrypt_done,
                   0, shown(c.args));
        const bytes written = read_file(dir / c.output);
        if (encrypting) {
            reference_cipher cipher;
            EXPECT_EQ(written, cipher.encrypt(plain, block_at(read_file(dir / "iv.bin"), 0)))
                << shown(c.args);
        } else {
            EXPECT_EQ(written, plain) << shown(c.args);
        }
    }
}

// The input of "-c", and temp.bin as the input or the output of "-d", are refused however
// they are named: relative, absolute, through a hard or a symbolic link.  Nothing is
// written, and the file keeps its content.
TEST(Commands, AFileThatMustSurviveIsRefusedUnderEverySpelling) {
    const bytes plain = random_bytes(300, 13);
    const bytes file = encrypted(random_bytes(90, 12));
    reference_cipher cipher;
    struct refusal_case {
        const char* what;
        std::string guarded;  // the file that must survive, linked as "hard" and "soft"
        bytes content;        // what it holds before the run
        bytes content_after;
        std::function<names(const std::string& spelling)> args;
        std::function<std::string(const std::string& spelling)> console;
    };
    const refusal_case cases[] = {
        {"-c output that is the input", "in", plain, plain,
         [](const std::string& s) {
             return names{"-c", "in", s};
         },
         [](const std::string&) { return encrypt_banner("in") + "Error output file is the input file\n"; }},
        {"-d input that is temp.bin", "temp.bin", file, file,
         [](const std::string& s) {
             return names{"-d", s, "out"};
         },
         [](const std::string& s) { return decrypt_banner(s) + "Error input file is temp.bin\n"; }},
        // An older temp.bin, or a link to it, is this run's temp.bin: it gets the stream.
        {"-d output that is temp.bin",
         "temp.bin",
         {},
         cipher.stream(file),
         [](const std::string& s) {
             return names{"-d", "enc", s};
         },
         [](const std::string&) { return decrypt_banner("enc") + "Error output file is temp.bin\n"; }},
    };
    std::optional<std::string> no_links;
    for (const refusal_case& c : cases) {
        scratch_dir dir;
        const std::string spellings[] = {c.guarded,
                                         "./" + c.guarded,
                                         (dir / c.guarded).string(),
                                         "../" + dir.path().filename().string() + "/" + c.guarded,
                                         "hard",
                                         "soft"};
        for (const std::string& spelling : spellings) {
            const std::string what = std::string(c.what) + " as " + spelling;
            write_file(dir / "enc", file);
            write_file(dir / c.guarded, c.content);
            fs::create_hard_link(dir / c.guarded, dir / "hard");
            if (const auto refused = symlink_refusal(c.guarded, dir / "soft")) {
                no_links = refused;
                if (spelling == "soft") {
                    fs::remove(dir / "hard");
                    continue;
                }
            }
            const run_result r = run_quorvan(c.args(spelling), dir.path(), full_key_line);
            expect_run(r, c.console(spelling), 1, what);
            EXPECT_EQ(read_file(dir / c.guarded), c.content_after) << what;
            EXPECT_FALSE(fs::exists(dir / "out")) << what;
            fs::remove(dir / "hard");
            fs::remove(dir / "soft");
        }
    }
    if (no_links) {
        GTEST_SKIP() << "every spelling but a symbolic link was tried: " << *no_links;
    }
}

}  // namespace
}  // namespace quorvan::testing
