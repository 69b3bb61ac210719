#include "platform/secure_zero.h"

#include <windows.h>

namespace quorvan {

void secure_zero(void* data, std::size_t size) {
    SecureZeroMemory(data, size);
}

}  // namespace quorvan
