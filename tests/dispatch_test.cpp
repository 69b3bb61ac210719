/*
 * Checks argument lists that must start no encryption or decryption and get one of two fixed texts
 * instead. A table pairs each list with its text, and one loop runs every row in a fresh scratch
 * directory, then compares both output streams, the exit status and the directory listing.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvan::testing {
namespace {

const std::string help_text =
    "NAME :\n"
    "\tQuorvan Block Cipher CBC Mode - Encrypt and Decrypt File with Quorvan Block Cipher Algorithm\n"
    "SYNOPSIS :\n"
    "\t-c file_name [outputfile]\tfor encrypt a file\n"
    "\t-d file_name [outputfile]\tfor decrypt a file\n"
    "Key size : 160 bits\n"
    "Defaut output file name is \"output.bin\"\n";
const std::string usage_hint = "Enter :\n\t-h for help\n";

struct dispatch_case {
    std::vector<std::string> args;
    const std::string* expected;
};

TEST(Dispatch, HelpAndHintPathsPrintExactlyAndTouchNothing) {
    // Up to one argument, the help is expected whatever it says, even a lone "-c". From two on,
    // the first decides: "-h" gives the help, while near misses such as "-C" and " -c" get the
    // hint.
    const dispatch_case cases[] = {
        {{}, &help_text},
        {{"-h"}, &help_text},
        {{"-h", "file", "out", "more"}, &help_text},
        {{"-c"}, &help_text},
        {{"-d"}, &help_text},
        {{"file.txt"}, &help_text},
        {{""}, &help_text},
        {{"-x", "file"}, &usage_hint},
        {{"-C", "file"}, &usage_hint},
        {{"-D", "file"}, &usage_hint},
        {{"-H", "file"}, &usage_hint},
        {{"-cc", "file"}, &usage_hint},
        {{" -c", "file"}, &usage_hint},
        {{"", "file"}, &usage_hint},
        {{"c", "file", "out"}, &usage_hint},
    };
    for (const auto& c : cases) {
        scratch_dir dir;
        // Standard input holds a key: the help and hint paths must not consume it.
        const run_result r = run_quorvan(c.args, dir.path(), "somekey\n");
        EXPECT_EQ(r.out, *c.expected) << shown(c.args);
        EXPECT_EQ(r.err, "") << shown(c.args);
        EXPECT_EQ(r.status, 0) << shown(c.args);
        EXPECT_TRUE(list_dir(dir.path()).empty()) << shown(c.args);
    }
}

}  // namespace
}  // namespace quorvan::testing
