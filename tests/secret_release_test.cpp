// A secret region is zero before the system gets it back: when it is unlocked, when it
// is unmapped, and when the heap takes it back where no pages could be mapped; a small
// one, in the room small ones share, is zero as soon as it goes.  This
// program replaces the C library's munlock(), munmap() and mmap(), and the aligned
// operator new and delete, with ones that record what the memory held at the call, so it
// is a program of its own: no other test runs beside those replacements.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/secret_memory.h"

namespace {

// One call that gave memory back or unlocked it: what, where, and whether every byte of
// it was zero then.  Fixed room: the recording must allocate nothing.
struct release {
    enum kind { unlock, unmap, heap } what;
    const void* address;
    std::size_t size;
    bool zero;
};
std::array<release, 64> releases;
std::size_t release_count = 0;
bool mapping_refused = false;

// The size of each aligned allocation still held, for its unsized delete.
struct allocation {
    const void* address;
    std::size_t size;
};
std::array<allocation, 64> allocations;
std::size_t allocation_count = 0;

std::size_t forget_allocation(const void* address) {
    for (std::size_t i = 0; i < allocation_count; ++i) {
        if (allocations[i].address == address) {
            const std::size_t size = allocations[i].size;
            allocations[i] = allocations[--allocation_count];
            return size;
        }
    }
    return 0;
}

bool all_zero(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

void record(release::kind what, const void* address, std::size_t size) {
    if (release_count < releases.size()) {
        releases[release_count++] = {what, address, size, all_zero(address, size)};
    }
}

}  // namespace

// What the platform code linked in here calls, recorded, then made as the system call.
extern "C" int munlock(const void* address, size_t size) noexcept {
    record(release::unlock, address, size);
    return static_cast<int>(syscall(SYS_munlock, address, size));
}
extern "C" int munmap(void* address, size_t size) noexcept {
    record(release::unmap, address, size);
    return static_cast<int>(syscall(SYS_munmap, address, size));
}
extern "C" void* mmap(void* address, size_t size, int protection, int flags, int fd, off_t offset) noexcept {
    if (mapping_refused) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // The system call returns the address as a number.
    return reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
        syscall(SYS_mmap, address, size, protection, flags, fd, offset));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    void* address = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (address == nullptr) {
        throw std::bad_alloc();
    }
    if (allocation_count < allocations.size()) {
        allocations[allocation_count++] = {address, size};
    }
    return address;
}
void operator delete(void* address, std::align_val_t) noexcept {
    record(release::heap, address, forget_allocation(address));
    std::free(address);
}

namespace {

using quorvan::secret;

// Makes a secret of `size` bytes, fills it as a key would, and lets it go; returns where
// it lived.
template <std::size_t size>
const void* filled_and_gone() {
    const secret<std::array<std::uint8_t, size>> value;
    value->fill(0xA7);
    return value.region().data();
}

// Larger than the room small regions share: it asks the system for its memory.
constexpr std::size_t large = quorvan::secret_region::shared_room + 100;

std::vector<release> releases_of(const void* address) {
    std::vector<release> found;
    for (std::size_t i = 0; i < release_count; ++i) {
        if (releases[i].address == address) {
            found.push_back(releases[i]);
        }
    }
    return found;
}

TEST(SecretRelease, MappedPagesAreZeroWhenUnlockedAndWhenUnmapped) {
    release_count = 0;
    const void* address = filled_and_gone<large>();
    const std::vector<release> seen = releases_of(address);
    ASSERT_EQ(seen.size(), 2u) << "one unlock and one unmap of the region";
    EXPECT_EQ(seen[0].what, release::unlock) << "unmapped before it was unlocked";
    EXPECT_TRUE(seen[0].zero) << "unlocked before it was zeroed: its pages could reach swap filled";
    EXPECT_EQ(seen[1].what, release::unmap);
    EXPECT_TRUE(seen[1].zero) << "unmapped before it was zeroed";
    EXPECT_GE(seen[1].size, large);
}

TEST(SecretRelease, HeapMemoryIsZeroWhenFreed) {
    release_count = 0;
    mapping_refused = true;
    const void* address = filled_and_gone<large>();
    mapping_refused = false;
    const std::vector<release> seen = releases_of(address);
    ASSERT_EQ(seen.size(), 1u) << "the region must come from the heap when no pages can be mapped";
    EXPECT_EQ(seen[0].what, release::heap);
    EXPECT_EQ(seen[0].size, large);
    EXPECT_TRUE(seen[0].zero) << "freed before it was zeroed";
}

TEST(SecretRelease, SharedRoomIsZeroAsSoonAsItsRegionGoes) {
    release_count = 0;
    const auto* address = static_cast<const std::uint8_t*>(filled_and_gone<100>());
    EXPECT_EQ(release_count, 0u) << "the shared room is kept for the process";
    // Still mapped: it can be read where the region was.
    EXPECT_TRUE(all_zero(address, 100)) << "its room was given up before it was zeroed";
}

}  // namespace
