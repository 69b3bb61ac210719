// What a process's memory holds, read as a debugger reads it: for the tests that hold the
// program's secrets to their pages.
//
// A pattern the test looks for would be found in the test's own memory too, so it is kept
// masked (every byte XORed with `mask`) and unmasked only as it is compared.  The buffer
// a scan reads into is its own mapping, given back after the scan, so a later scan never
// meets an earlier one's copy.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace quorvan::testing {

struct masked_pattern {
    static constexpr std::uint8_t mask = 0xA5;
    std::vector<std::uint8_t> masked;

    explicit masked_pattern(std::span<const std::uint8_t> plain) : masked(plain.begin(), plain.end()) {
        for (auto& b : masked) {
            b ^= mask;
        }
    }
};

// Why no scan can read a process of this build, or nullopt when one can: AddressSanitizer
// maps terabytes of shadow memory into every process, the program's too.
inline std::optional<std::string> memory_unscannable() {
#if defined(__SANITIZE_ADDRESS__)
    return "AddressSanitizer's shadow memory is terabytes that no scan reads through";
#else
    return std::nullopt;
#endif
}

struct memory_search {
    bool readable = false;  // the memory could be read at all
    std::string why;        // why not
    // Where each pattern was found, by address (empty: nowhere).
    std::vector<std::vector<std::uintptr_t>> found;
};

// Searches the readable memory of process `pid` (0: this process) for each pattern.  POSIX
// reads /proc/PID/maps and /proc/PID/mem; Windows opens the process for reading, walks it
// with VirtualQueryEx and reads it with ReadProcessMemory.
memory_search search_memory(int pid, const std::vector<const masked_pattern*>& patterns);

#if defined(_WIN32)
// Windows: the same through a process handle the test holds already.
memory_search search_memory_through(void* process, const std::vector<const masked_pattern*>& patterns);
#else
// POSIX, the two below.
// The flags of the mapping of process `pid` that holds `address` (VmFlags of
// /proc/PID/smaps: "lo" locked, "dd" not dumped); empty when none is found.
std::set<std::string> mapping_flags(int pid, std::uintptr_t address);

// The VmLck line of /proc/PID/status, in kB; -1 when there is none.
long locked_kib(int pid);
#endif

}  // namespace quorvan::testing
