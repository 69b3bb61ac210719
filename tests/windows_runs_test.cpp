// What a Windows user can do to a run that Linux has no counterpart for: end it outright,
// as Task Manager does (TerminateProcess), which gives the program no chance to clean up.
// The output is marked for deletion until it is committed, so the system itself takes it
// away with the run's last handle: no partial output and no second name is left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;
using names = std::vector<std::string>;

// Large enough that each command is still at work well after its first write (under wine
// about half a second for either).
constexpr std::size_t input_size = std::size_t{192} << 20;

struct killed_case {
    const char* what;
    std::vector<std::string> args;
    const char* under_way;  // a file that exists once the run writes
    names left;             // the names the run leaves: never its new output
};

TEST(KilledOutright, ARunEndedByTerminateProcessLeavesNoOutput) {
    const killed_case cases[] = {
        {"-c", {"-c", "plain", "out"}, "counter.bin", {"counter.bin", "iv.bin", "plain"}},
        {"-d", {"-d", "enc", "out"}, "temp.bin", {"enc", "temp.bin"}},
        // The replacement under its private name goes; the encrypted file stays whole.
        {"-d f f", {"-d", "enc", "enc"}, "temp.bin", {"enc", "temp.bin"}},
    };
    const bytes plain(input_size, 0x5A);
    for (const killed_case& c : cases) {
        scratch_dir dir;
        write_file(dir / "plain", plain);
        if (c.args[1] == "enc") {
            expect_run(run_quorvan({"-c", "plain", "enc"}, dir.path(), full_key_line),
                       encrypt_banner("plain") + encrypt_done, 0, "making the input");
            fs::remove(dir / "plain");
            fs::remove(dir / "iv.bin");
            fs::remove(dir / "counter.bin");
        }
        const bytes input_before = read_file(dir / c.args[1]);
        quorvan_child child(c.args, dir.path(), full_key_line);
        ASSERT_TRUE(wait_for([&] { return fs::exists(dir / c.under_way); }, child)) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        child.kill_outright();
        const run_result r = child.wait();
        ASSERT_EQ(r.status, -1) << c.what << ": the run ended before it was killed (" << r.out << ")";
        EXPECT_EQ(list_dir(dir.path()), c.left) << c.what;
        EXPECT_TRUE(read_file(dir / c.args[1]) == input_before) << c.what << ": the input changed";
    }
}

}  // namespace
}  // namespace quorvan::testing
