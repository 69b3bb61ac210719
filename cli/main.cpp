#include <cstdio>

#include "cli/dispatch.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    // Before anything is read: no other process may look at what the run will hold.
    quorvan::keep_memory_private();
    // The console's streams belong to the console even when the caller closed them: a
    // file the program opens must never take their place, or the console's lines would
    // be written into it (or the key read from it).
    if (!quorvan::reserve_standard_streams()) {
        return 1;  // no console to tell, and nowhere safe to open a file
    }
    quorvan::ignore_write_signals();
    quorvan::standard_streams_carry_bytes();
    const quorvan::command_arguments arguments(argc, argv);
    const quorvan::console io{stdin, stdout};
    const int status = quorvan::run_command_line(arguments.count(), arguments.values(), io);
    // The close reports what the system could only tell at the end.
    return std::fclose(stdout) == 0 ? status : 1;
}
