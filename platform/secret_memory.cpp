// What secret regions do alike on every system: the heap when no pages can be had, and
// the zeroing before either goes back.
#include "platform/secret_memory.h"

#include "platform/secure_zero.h"

namespace quorvan {

secret_region::secret_region(std::size_t size) : base_(nullptr), size_(size), mapped_(false), protection_() {
    mapped_ = map_pages();
    if (!mapped_) {
        base_ = ::operator new (size_, std::align_val_t{alignment});
        secure_zero(base_, size_);
    }
}

secret_region::~secret_region() {
    // Zeroed while still locked: unlocked first, the pages could reach swap as they are.
    secure_zero(base_, size_);
    if (mapped_) {
        unmap_pages();
    } else {
        ::operator delete (base_, size_, std::align_val_t{alignment});
    }
}

}  // namespace quorvan
