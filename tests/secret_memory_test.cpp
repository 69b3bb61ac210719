// Secret memory on POSIX: what the system grants its pages, read back from the kernel's
// own account of the mapping, and that a refusal leaves ordinary memory and never a
// failure.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "memory_scan.h"
#include "platform/secret_memory.h"
#include "test_support.h"

namespace quorvan {
namespace {

TEST(SecretMemory, RegionsAreZeroedPagesOfTheirOwnLockedAndLeftOutOfDumps) {
    const secret_region region(100);
    const auto address = reinterpret_cast<std::uintptr_t>(region.data());
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(address % page, 0u);
    EXPECT_EQ(region.size() % page, 0u);
    EXPECT_GE(region.size(), 100u);
    const auto* bytes = static_cast<const std::uint8_t*>(region.data());
    EXPECT_EQ(std::count(bytes, bytes + region.size(), 0), static_cast<std::ptrdiff_t>(region.size()));

    rlimit memlock{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    const bool may_lock =
        geteuid() == 0 || memlock.rlim_cur == RLIM_INFINITY || memlock.rlim_cur >= 64 * 1024;
    if (may_lock) {
        EXPECT_TRUE(region.protection().locked);
    }
    EXPECT_TRUE(region.protection().out_of_dumps);
    // What the kernel holds of the mapping, not what the region says of itself.
    const std::set<std::string> flags = testing::mapping_flags(0, address);
    ASSERT_FALSE(flags.empty()) << "no mapping found for the region";
    EXPECT_EQ(flags.count("dd"), 1u) << "left to dumps";
    if (may_lock) {
        EXPECT_EQ(flags.count("lo"), 1u) << "not locked";
    }
}

// In a child of its own: the limits it sets are for it alone.  Returns the child's
// exit status, 0 when `check` held.
int in_child(bool (*check)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a secret must still do wherever it lives: hold what is written, zero at first.
bool usable(const secret<std::array<std::uint8_t, 64>>& value) {
    for (const auto b : *value) {
        if (b != 0) {
            return false;
        }
    }
    value->fill(0x5C);
    return (*value)[63] == 0x5C;
}

TEST(SecretMemory, ALockRefusedLeavesOrdinaryPagesAndNoFailure) {
    const int status = in_child([] {
        // Root locks past any limit (CAP_IPC_LOCK): the refusal needs a user without it.
        if (geteuid() == 0 &&
            (setgid(testing::unprivileged_group) != 0 || setuid(testing::unprivileged_user) != 0)) {
            return false;
        }
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
            return false;
        }
        const secret<std::array<std::uint8_t, 64>> value;
        return !value.region().protection().locked && value.region().protection().out_of_dumps &&
               usable(value);
    });
    EXPECT_EQ(status, 0);
}

TEST(SecretMemory, NoRoomForPagesLeavesTheHeap) {
    const int status = in_child([] {
        // Room on the heap that needs no new mapping, then no room for one.
        std::vector<std::unique_ptr<std::array<std::uint8_t, 1024>>> room(64);
        for (auto& r : room) {
            r = std::make_unique<std::array<std::uint8_t, 1024>>();
        }
        room.clear();
        std::ifstream status_file("/proc/self/status");
        std::string line;
        rlimit space{};
        while (std::getline(status_file, line)) {
            if (line.rfind("VmSize:", 0) == 0) {
                space.rlim_cur = space.rlim_max = std::stoul(line.substr(7)) * 1024;
            }
        }
        if (space.rlim_cur == 0 || setrlimit(RLIMIT_AS, &space) != 0) {
            return false;
        }
        const secret<std::array<std::uint8_t, 64>> value;
        const auto address = reinterpret_cast<std::uintptr_t>(value.region().data());
        return value.region().size() == 64 && address % secret_region::alignment == 0 &&
               !value.region().protection().locked && usable(value);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quorvan
