/*
 * Makes one system call, and that on Linux alone.
 */
#include "platform/process.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace quorvan {

// Borrows argv, which must outlive this object; converted_ stays empty.
command_arguments::command_arguments(int argc, char** argv) : count_(argc), values_(argv) {}

void standard_streams_carry_bytes() {}

void keep_memory_private() {
#if defined(__linux__)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace quorvan
