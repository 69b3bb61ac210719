// What the Windows sources of this layer share about the console's output code page:
// standard_streams_carry_bytes switches a console that shows the output to UTF-8 for the
// run, and the exit and the console event handler put its own page back.
#pragma once

namespace quorvan::console_page {

// Puts back the console's output code page if this run changed it; then forgets it.
void put_back();

}  // namespace quorvan::console_page
