#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cipher/cipher_state.h"
#include "cli/dispatch.h"
#include "platform/interrupt.h"

namespace {

// Descriptors 0, 1 and 2 belong to the console even when the caller closed them: a file
// the program opens must never take one of those numbers, or the console's lines would
// be written into it (or the key read from it).  Each closed one gets a descriptor that
// opens nothing readable or writable (O_PATH), so every read and write on it still fails
// with EBADF as on the closed one, and a line lost that way is noticed like any other.
bool occupy_closed_console_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower numbers are all taken by now, so this one is the lowest free.
        const int placeholder = open("/", O_PATH | O_CLOEXEC);
        if (placeholder != fd) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!occupy_closed_console_descriptors()) {
        return 1;  // no console to tell, and nowhere safe to open a file
    }
    quorvan::ignore_write_signals();
    // The process owns exactly one cipher state, for its whole life.
    static quorvan::cipher_state state;
    const quorvan::console io{stdin, stdout};
    const int status = quorvan::run_command_line(argc, argv, io, state);
    // The close reports what the system could only tell at the end.
    return std::fclose(stdout) == 0 ? status : 1;
}
