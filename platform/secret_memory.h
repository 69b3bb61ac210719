// Memory for what must not leave the process: the key, its tables and every state made
// from them.
//
// A secret_region is memory, zero at the start, in pages which the system is asked
//   - to keep in memory, never written to swap (mlock, VirtualLock), and
//   - to leave out of core dumps and crash reports (MADV_DONTDUMP; on Windows
//     WerRegisterExcludedMemoryBlock).
// It is zeroed when it goes, however the owner goes, and so before its pages are
// unlocked and given back.  Small regions (up to shared_room bytes in all: a key, the
// states and tables of two keys) share pages that are mapped and locked once, at the
// first, and kept for the process, their free room always zero: a mapping, a lock and
// their undoing cost some 16 microseconds a region on a virtual machine.  A larger
// region, or one that finds that room taken, has pages of its own.
//
// A request the system refuses (RLIMIT_MEMLOCK, a working-set quota, a system without the
// call) leaves those pages as ordinary memory, and nothing is said: a run never fails
// for it.  Where no pages can be mapped at all (an address-space limit), the region comes
// from the heap, zeroed before it is freed as well; only when the heap has no room either
// is std::bad_alloc thrown, as by any allocation.
//
// Plaintext does not belong here: it goes to the disk anyway, and locked memory is
// scarce (RLIMIT_MEMLOCK is 64 KiB to 8 MiB on most systems).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorvan {

// What the system granted a region.
struct secret_protection {
    bool locked = false;        // kept out of swap
    bool out_of_dumps = false;  // kept out of core dumps and crash reports
};

class secret_region {
public:
    // The alignment every region has at least (one with pages of its own starts on a page).
    static constexpr std::size_t alignment = 64;
    // The room the small regions share.
    static constexpr std::size_t shared_room = 16 * 1024;

    explicit secret_region(std::size_t size);
    ~secret_region();
    secret_region(const secret_region&) = delete;
    secret_region& operator=(const secret_region&) = delete;

    void* data() const { return base_; }
    std::size_t size() const { return size_; }
    secret_protection protection() const { return protection_; }

private:
    // The system's half (secret_memory_posix.cpp, secret_memory_win32.cpp).  map_pages
    // maps zero-filled pages for size_ bytes and asks for the protections, setting base_,
    // size_ (whole pages) and protection_; false when no pages can be mapped.
    // unmap_pages lifts the protections of zeroed pages and gives them back.
    bool map_pages();
    void unmap_pages();

    enum class home { shared, pages, heap };
    struct shared_pages;
    static shared_pages& shared();
    // A region at `wanted` (shared, or pages of its own), or wherever it can be had.
    secret_region(std::size_t size, home wanted);

    void* base_;
    std::size_t size_;  // what is zeroed: whole grains when shared, whole pages when mapped
    home home_;
    secret_protection protection_;
};

// A T, value-initialised, in a secret_region of its own; destroyed, then zeroed with its
// pages when it goes.  Neither copied nor moved: the secret stays where it was made.
template <typename T>
class secret {
    static_assert(alignof(T) <= secret_region::alignment);

public:
    secret() : region_(sizeof(T)), value_(::new (region_.data()) T()) {}
    ~secret() { value_->~T(); }
    secret(const secret&) = delete;
    secret& operator=(const secret&) = delete;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    const secret_region& region() const { return region_; }

private:
    secret_region region_;
    T* value_;
};

}  // namespace quorvan
