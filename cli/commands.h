// The two commands, "-c" and "-d".  Each returns the process exit status: 0 after its
// success line, 1 after exactly one error line.  Neither leaves a half-written output:
// an output it created or began to write over is removed when it fails.
//
// encrypt_file: derives a fresh IV from the state files (next_iv), prints
// "Encrypt : <input>", asks for the key (twice on a terminal), and writes the IV, the
// blocks and the final block to the output ("output.bin" by default).  An output that is
// the input file itself, or a state file, is refused before anything is written.
//
// decrypt_file: prints "Decrypt : <input>", asks for the key, decrypts every whole block
// after the IV into "temp.bin" and the plaintext, as many bytes as the last byte of the
// stream tells, to the output ("output.txt" by default): in the same pass when a regular
// input's end tells the plaintext size first, from "temp.bin" afterwards otherwise.
// "temp.bin" stays in place holding the decrypted stream (it is removed only when it is
// incomplete).  A file with no whole block after its IV, or whose plaintext size would
// run past the decrypted stream, is reported as a wrong key or damaged file and produces
// no output.  The state files are never touched.
#pragma once

#include <optional>
#include <string_view>

#include "cli/console.h"

namespace quorvan {

struct command_args {
    std::string_view input;
    std::optional<std::string_view> output;  // absent: the command's default name
};

inline constexpr const char* default_encrypt_output = "output.bin";
inline constexpr const char* default_decrypt_output = "output.txt";

int encrypt_file(const command_args& args, const console& io);
int decrypt_file(const command_args& args, const console& io);

}  // namespace quorvan
