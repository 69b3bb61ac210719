// What the Windows sources of this layer share about the console: which standard stream
// is one, and its output code page, which standard_streams_carry_bytes switches to UTF-8
// for a console that shows the output and which the exit and the console event handler
// put back.
#pragma once

#include <cstdio>

namespace quorvan::console {

// The console handle (a HANDLE) behind `stream`, or nullptr when it is no console.
// (_isatty says yes to the NUL device too; only a console has a console mode.)
void* console_of(std::FILE* stream);

// Puts back the console's output code page if this run changed it; then forgets it.
void put_back_page();

}  // namespace quorvan::console
