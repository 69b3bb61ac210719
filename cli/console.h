// The two console streams a command talks through: the key comes from `in`, every
// message, prompt and help line goes to `out`.  The program writes nothing to stderr.
#pragma once

#include <cstdio>

namespace quorvan {

struct console {
    std::FILE* in;
    std::FILE* out;
};

// Whether every line written to `io.out` so far has reached it, once what is buffered
// is flushed.  A stream keeps its error mark after any failed write (a closed
// descriptor, a full device, a pipe without a reader), so one lost line is enough.
inline bool console_lines_delivered(const console& io) {
    return std::fflush(io.out) == 0 && std::ferror(io.out) == 0;
}

}  // namespace quorvan
