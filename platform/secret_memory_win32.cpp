#include <windows.h>

#include "platform/secret_memory.h"

namespace quorvan {
namespace {

// Windows Error Reporting leaves registered blocks out of the reports it makes.  The
// calls are in kernel32 from Windows 10 on and in no MinGW header; looked up at run time
// so that the program still starts where they are missing (older Windows, wine).
using exclude_block = HRESULT(WINAPI*)(const void* address, DWORD size);
using include_block = HRESULT(WINAPI*)(const void* address);

struct report_exclusion {
    exclude_block exclude = nullptr;
    include_block include = nullptr;
};

FARPROC find_in(HMODULE module, const char* name) {
    return module == nullptr ? nullptr : GetProcAddress(module, name);
}

const report_exclusion& exclusion() {
    static const report_exclusion calls = [] {
        HMODULE module = GetModuleHandleW(L"kernel32.dll");
        if (find_in(module, "WerRegisterExcludedMemoryBlock") == nullptr) {
            // Only ever from the system folder: a wer.dll beside the program is not the system's.
            module = LoadLibraryExW(L"wer.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        }
        report_exclusion found;
        found.exclude = reinterpret_cast<exclude_block>(
            reinterpret_cast<void*>(find_in(module, "WerRegisterExcludedMemoryBlock")));
        found.include = reinterpret_cast<include_block>(
            reinterpret_cast<void*>(find_in(module, "WerUnregisterExcludedMemoryBlock")));
        if (found.exclude == nullptr || found.include == nullptr) {
            return report_exclusion{};
        }
        return found;
    }();
    return calls;
}

}  // namespace

bool secret_region::map_pages() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const std::size_t page = info.dwPageSize;
    const std::size_t mapped_size = (size_ + page - 1) / page * page;
    void* base = VirtualAlloc(nullptr, mapped_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) {
        return false;
    }
    base_ = base;
    size_ = mapped_size;
    const report_exclusion& reports = exclusion();
    protection_.out_of_dumps =
        reports.exclude != nullptr && SUCCEEDED(reports.exclude(base, static_cast<DWORD>(mapped_size)));
    protection_.locked = VirtualLock(base, mapped_size) != 0;
    return true;
}

void secret_region::unmap_pages() {
    if (protection_.locked) {
        VirtualUnlock(base_, size_);
    }
    if (protection_.out_of_dumps) {
        exclusion().include(base_);
    }
    VirtualFree(base_, 0, MEM_RELEASE);
}

}  // namespace quorvan
