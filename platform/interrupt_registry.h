// The registrations of platform/interrupt.h, shared by its POSIX and Windows handlers;
// not for the layers above.
#pragma once

#include <cstdint>

namespace quorvan::interrupt_registry {

// Installs the system's handler when the first registration comes and takes it away when
// the last goes; each system's interrupt source defines both.
void install_handler();
void remove_handler();

// Removes the regular file `path` if it is still the file (device, number); each system's
// interrupt source defines it, for its handler alone.
void remove_if_same(const char* path, std::uint64_t device, std::uint64_t number);

// What the handler does before the process ends: every registered file removed, the
// terminal mode put back.  Only lock-free atomics and the calls above, so that a signal
// handler may run it.
void clean_up();

}  // namespace quorvan::interrupt_registry
