// What secret regions do alike on every system: the room small regions share, the heap
// when no pages can be had, and the zeroing before any of them goes back.
#include "platform/secret_memory.h"

#include <bitset>
#include <mutex>

#include "platform/secure_zero.h"

namespace quorvan {

// The shared room: one region with pages of its own, handed out in grains of the
// alignment, first fit.  Never given back: its pages go with the process, every free
// grain zero.
struct secret_region::shared_pages {
    static constexpr std::size_t grains = shared_room / alignment;

    std::mutex lock;
    secret_region* pages = nullptr;  // null: no pages could be mapped for it
    std::bitset<grains> taken;

    // The first of `count` free grains in a row, marked taken; grains when there are none.
    std::size_t take(std::size_t count) {
        for (std::size_t first = 0; first + count <= grains; ++first) {
            std::size_t free = 0;
            while (free < count && !taken[first + free]) {
                ++free;
            }
            if (free == count) {
                for (std::size_t g = first; g < first + count; ++g) {
                    taken[g] = true;
                }
                return first;
            }
            first += free;
        }
        return grains;
    }
};

secret_region::shared_pages& secret_region::shared() {
    // Made at the first use and never destroyed: a secret of a static object may outlive
    // every other static.
    static shared_pages* const room = [] {
        auto* made = new shared_pages;
        auto* pages = new secret_region(shared_room, home::pages);
        if (pages->home_ == home::pages) {
            made->pages = pages;
        } else {
            delete pages;
        }
        return made;
    }();
    return *room;
}

secret_region::secret_region(std::size_t size) : secret_region(size, home::shared) {}

secret_region::secret_region(std::size_t size, home wanted)
    : base_(nullptr), size_(size), home_(home::heap), protection_() {
    if (wanted == home::shared && size <= shared_room) {
        shared_pages& room = shared();
        const std::size_t count = (size + alignment - 1) / alignment;
        const std::lock_guard<std::mutex> guard(room.lock);
        const std::size_t first = room.pages == nullptr ? shared_pages::grains : room.take(count);
        if (first != shared_pages::grains) {
            base_ = static_cast<std::uint8_t*>(room.pages->base_) + first * alignment;
            size_ = count * alignment;
            home_ = home::shared;
            protection_ = room.pages->protection_;
            return;
        }
    }
    if (map_pages()) {
        home_ = home::pages;
        return;
    }
    base_ = ::operator new (size_, std::align_val_t{alignment});
    secure_zero(base_, size_);
}

secret_region::~secret_region() {
    // Zeroed while still locked: unlocked first, the pages could reach swap as they are.
    secure_zero(base_, size_);
    switch (home_) {
        case home::shared: {
            shared_pages& room = shared();
            const std::lock_guard<std::mutex> guard(room.lock);
            const auto offset = static_cast<std::size_t>(static_cast<std::uint8_t*>(base_) -
                                                         static_cast<std::uint8_t*>(room.pages->base_));
            for (std::size_t g = offset / alignment; g < (offset + size_) / alignment; ++g) {
                room.taken[g] = false;
            }
            break;
        }
        case home::pages:
            unmap_pages();
            break;
        case home::heap:
            ::operator delete (base_, std::align_val_t{alignment});
            break;
    }
}

}  // namespace quorvan
