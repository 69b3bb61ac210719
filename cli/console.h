// The two console streams a command talks through: the key comes from `in`, every
// message, prompt and help line goes to `out`.  The program writes nothing to stderr.
#pragma once

#include <cstdio>

namespace quorvan {

struct console {
    std::FILE* in;
    std::FILE* out;
};

}  // namespace quorvan
