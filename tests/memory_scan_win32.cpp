#include <windows.h>

#include "memory_scan.h"
#include "memory_scan_piece.h"

namespace quorvan::testing {

memory_search search_memory_through(void* process, const std::vector<const masked_pattern*>& patterns) {
    memory_search result;
    result.found.resize(patterns.size());
    const std::size_t longest = longest_of(patterns);
    // A mapping of its own, given back after the scan: no later scan meets this one's copy.
    auto* buffer = static_cast<std::uint8_t*>(
        VirtualAlloc(nullptr, scan_piece + longest, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (buffer == nullptr) {
        result.why = "no memory to read into";
        return result;
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    auto at = reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress);
    const auto last = reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress);
    bool any_read = false;
    DWORD refusal = 0;
    while (at < last) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQueryEx(process, reinterpret_cast<void*>(at), &region, sizeof region) == 0) {
            refusal = GetLastError();
            break;
        }
        const auto begin = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
        const std::uintptr_t end = begin + region.RegionSize;
        const bool readable = region.State == MEM_COMMIT &&
                              (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0 && region.Protect != 0;
        for (std::uintptr_t piece = begin; readable && piece < end; piece += scan_piece) {
            const std::size_t want = std::min<std::uintptr_t>(scan_piece + longest, end - piece);
            SIZE_T got = 0;
            if (ReadProcessMemory(process, reinterpret_cast<void*>(piece), buffer, want, &got) == 0 &&
                got == 0) {
                refusal = GetLastError();
                break;
            }
            any_read = true;
            search_piece(buffer, got, piece, patterns, result);
        }
        at = end;
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    result.readable = any_read;
    if (!any_read) {
        result.why = "no page of the process could be read (Windows error " + std::to_string(refusal) + ")";
    }
    return result;
}

memory_search search_memory(int pid, const std::vector<const masked_pattern*>& patterns) {
    if (pid == 0) {
        return search_memory_through(GetCurrentProcess(), patterns);
    }
    const HANDLE process =
        OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        memory_search refused;
        refused.found.resize(patterns.size());
        refused.why =
            "the process cannot be opened for reading (Windows error " + std::to_string(GetLastError()) + ")";
        return refused;
    }
    memory_search result = search_memory_through(process, patterns);
    CloseHandle(process);
    return result;
}

}  // namespace quorvan::testing
