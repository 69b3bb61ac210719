// The command line: which of the four paths a run takes.
//
// Only arguments 1..3 are read (option, input name, optional output name); tests run
// in order and the first that holds decides:
//   no argument 1, argument 1 "-h", or no argument 2   -> help text, status 0
//   "-c" / "-d"                                        -> encrypt / decrypt, their status
//   anything else                                      -> usage hint, status 0
// Comparisons are exact and case-sensitive.  The help and hint paths read no input and
// touch no file.
//
// Whatever the path, the status is 1 when a console line was lost (see
// console_lines_delivered); the files a command finished stay as they are.  An exception
// from a command ends it here, after the unwinding has removed its partial outputs: it
// prints one error line (messages::no_memory for std::bad_alloc, else
// messages::unexpected_failure) and the status is 1.
#pragma once

#include "cli/console.h"

namespace quorvan {

int run_command_line(int argc, const char* const* argv, const console& io);

}  // namespace quorvan
