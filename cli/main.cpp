#include <cstdio>

#include "cipher/cipher_state.h"
#include "cli/dispatch.h"

int main(int argc, char** argv) {
    // The process owns exactly one cipher state, for its whole life.
    static quorvan::cipher_state state;
    const quorvan::console io{stdin, stdout};
    const int status = quorvan::run_command_line(argc, argv, io, state);
    std::fflush(stdout);
    return status;
}
