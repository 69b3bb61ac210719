#include "platform/secure_zero.h"

#include <string.h>

namespace quorvan {

void secure_zero(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

}  // namespace quorvan
