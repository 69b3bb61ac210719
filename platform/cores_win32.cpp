#include "platform/cores.h"

#include <windows.h>

#include <bit>
#include <thread>

namespace quorvan {

unsigned usable_cores() {
    // The process's affinity within its processor group; both masks are 0 when its
    // threads span several groups (more than 64 processors), and then every active
    // processor of the machine is the process's to use.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
    }
    const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (active > 0) {
        return active;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace quorvan
