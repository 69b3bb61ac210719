// Zeroing of key material that the compiler may not drop as a dead store: every buffer
// that held key bytes or key-dependent tables goes through here before it is freed or
// reused.
#pragma once

#include <cstddef>

namespace quorvan {

// The system's own zeroing (explicit_bzero, SecureZeroMemory), out of line so that no
// caller sees a store it could prove dead.
void secure_zero(void* data, std::size_t size);

}  // namespace quorvan
