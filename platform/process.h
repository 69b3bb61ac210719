// What the process takes from the system at its start: the command line, standard input
// and output as carriers of bytes, and its memory kept from other processes.
#pragma once

#include <string>
#include <vector>

namespace quorvan {

// The command line in UTF-8, for the rest of the program.  On POSIX that is `argv` as it
// came.  On Windows it is the process's wide command line, converted: the `argv` of a
// narrow main is in the ANSI code page there and has lost every character that cannot
// show (the conversion is lossless, platform/unicode.h), and `argv` stays the fallback
// when there is no memory for the conversion.
class command_arguments {
public:
    command_arguments(int argc, char** argv);
    command_arguments(const command_arguments&) = delete;
    command_arguments& operator=(const command_arguments&) = delete;

    int count() const { return count_; }
    // count() texts and a null pointer, as argv.
    const char* const* values() const { return values_; }

private:
    int count_;
    const char* const* values_;
    std::vector<std::string> converted_;  // what values_ points into, where converted
    std::vector<const char*> pointers_;
};

// Makes standard input and output carry bytes unchanged: on Windows binary mode, so that
// "\n" is written as it is on every system and a piped key is read byte for byte (text
// mode would turn "\n" into "\r\n" and end the input at a 0x1A); POSIX streams always do.
// On Windows a console that shows the output is also switched to UTF-8 (code page 65001)
// for the run, so that the UTF-8 of a file name shows as that name, and gets its own code
// page back at the exit and when an interruption ends the run.  Called once, before
// anything is read or written.
void standard_streams_carry_bytes();

// Keeps the process's memory from other processes, for the key it is about to hold
// (platform/secret_memory.h keeps the key's own pages out of swap and dumps):
//   - Linux: the process is made non-dumpable (PR_SET_DUMPABLE 0, as ssh-agent does): no
//     core is written for it (unless fs.suid_dumpable is 2, or the core pattern is a
//     pipe), and no other process of the user may attach to it or read /proc/PID/mem; a
//     debugger that started it still runs it, and root still reads it;
//   - Windows: its DACL denies every other process the handles that read or write its
//     memory, start a thread in it or take a copy of one of its handles, and the user
//     its implicit right to change that DACL;
//   - other systems: nothing.
// A step the system refuses is left out, silently.  Called once, first thing.
void keep_memory_private();

}  // namespace quorvan
