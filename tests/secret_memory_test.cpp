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
#include "machine_limits.h"
#include "memory_scan.h"
#include "platform/secret_memory.h"
#include "test_support.h"

namespace quorvan {
namespace {

// A large region has pages of its own; a small one shares pages with other small ones.
// Either is zero, and lies in pages the kernel holds locked and out of dumps.
TEST(SecretMemory, RegionsAreZeroAndInPagesLockedAndLeftOutOfDumps) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer makes mlock a call that locks nothing";
#endif
    if (!testing::dump_advice_holds()) {
        GTEST_SKIP() << "this system drops MADV_DONTDUMP (an emulator: qemu-user)";
    }
    rlimit memlock{};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    const bool may_lock =
        geteuid() == 0 || memlock.rlim_cur == RLIM_INFINITY || memlock.rlim_cur >= 128 * 1024;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    for (const std::size_t size : {std::size_t{100}, secret_region::shared_room + 1}) {
        const bool own_pages = size > secret_region::shared_room;
        const secret_region region(size);
        const auto address = reinterpret_cast<std::uintptr_t>(region.data());
        EXPECT_EQ(address % (own_pages ? page : secret_region::alignment), 0u) << size;
        if (own_pages) {
            EXPECT_EQ(region.size() % page, 0u) << size;
        }
        EXPECT_GE(region.size(), size);
        const auto* bytes = static_cast<const std::uint8_t*>(region.data());
        EXPECT_EQ(std::count(bytes, bytes + region.size(), 0), static_cast<std::ptrdiff_t>(region.size()))
            << size;
        if (may_lock) {
            EXPECT_TRUE(region.protection().locked) << size;
        }
        EXPECT_TRUE(region.protection().out_of_dumps) << size;
        // What the kernel holds of the mapping, not what the region says of itself.
        const std::set<std::string> flags = testing::mapping_flags(0, address);
        ASSERT_FALSE(flags.empty()) << "no mapping found for the region of " << size;
        EXPECT_EQ(flags.count("dd"), 1u) << size << ": left to dumps";
        if (may_lock) {
            EXPECT_EQ(flags.count("lo"), 1u) << size << ": not locked";
        }
    }
}

// Small regions share pages but never bytes, and a freed one's room is zero when it is
// handed out again.
TEST(SecretMemory, SmallRegionsShareNoByteAndGetRoomBackZeroed) {
    const auto* first = new secret<std::array<std::uint8_t, 100>>();
    const secret<std::array<std::uint8_t, 100>> second;
    const auto a = reinterpret_cast<std::uintptr_t>(first->region().data());
    const auto b = reinterpret_cast<std::uintptr_t>(second.region().data());
    EXPECT_TRUE(a + first->region().size() <= b || b + second.region().size() <= a);
    (*first)->fill(0xA7);
    const void* freed = first->region().data();
    delete first;
    const secret<std::array<std::uint8_t, 100>> again;
    EXPECT_EQ(again.region().data(), freed) << "first fit hands the freed room out again";
    EXPECT_EQ(std::count(again->begin(), again->end(), 0), 100);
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

// Larger than the shared room, so that it asks the system (a child inherits the room,
// and its pages unlocked: a lock does not pass through fork).
using large_secret = secret<std::array<std::uint8_t, secret_region::shared_room + 64>>;

// What a secret must still do wherever it lives: hold what is written, zero at first.
bool usable(const large_secret& value) {
    for (const auto b : *value) {
        if (b != 0) {
            return false;
        }
    }
    value->fill(0x5C);
    return value->back() == 0x5C;
}

TEST(SecretMemory, ALockRefusedLeavesOrdinaryPagesAndNoFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer makes mlock a call that locks nothing, and refuses nothing";
#endif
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
        const large_secret value;
        return !value.region().protection().locked && value.region().protection().out_of_dumps &&
               usable(value);
    });
    EXPECT_EQ(status, 0);
}

TEST(SecretMemory, NoRoomForPagesLeavesTheHeap) {
    if (!testing::address_space_limit_binds()) {
        GTEST_SKIP() << "an address-space limit does not bind a process here (an emulator keeps it off)";
    }
    const int status = in_child([] {
        // Room on the heap that needs no new mapping (below malloc's own mapping threshold
        // of 128 KiB), then no room for one.
        static_cast<void>(std::make_unique<std::array<std::uint8_t, 100 * 1024>>());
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
        const large_secret value;
        const auto address = reinterpret_cast<std::uintptr_t>(value.region().data());
        return value.region().size() == sizeof(*value) && address % secret_region::alignment == 0 &&
               !value.region().protection().locked && usable(value);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace quorvan
