#include <sys/mman.h>
#include <unistd.h>

#include "platform/secret_memory.h"

namespace quorvan {
namespace {

// Linux names the advice MADV_DONTDUMP, the BSDs MADV_NOCORE; elsewhere there is none.
#if defined(MADV_DONTDUMP)
constexpr int no_dump_advice = MADV_DONTDUMP;
#elif defined(MADV_NOCORE)
constexpr int no_dump_advice = MADV_NOCORE;
#else
constexpr int no_dump_advice = -1;
#endif

}  // namespace

bool secret_region::map_pages() {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t mapped_size = (size_ + page - 1) / page * page;
    void* base = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    base_ = base;
    size_ = mapped_size;
    // Advised before anything is in them: a dump must never catch them filled.
    protection_.out_of_dumps = no_dump_advice >= 0 && madvise(base, mapped_size, no_dump_advice) == 0;
    protection_.locked = mlock(base, mapped_size) == 0;
    return true;
}

void secret_region::unmap_pages() {
    if (protection_.locked) {
        munlock(base_, size_);
    }
    munmap(base_, size_);
}

}  // namespace quorvan
