// The work of one "-c" on its files, once the state has given the run its IV and the key
// has been read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cipher/cipher_state.h"
#include "filecrypt/command_outcome.h"

namespace quorvan {

// Encrypts the input `input_name` into the output `output_name`, as the file layout
// has it: the IV `iv` (the one next_iv derived for this run), the CBC blocks and the
// final block.  The output is opened with open_output, so a state file and the input
// itself are refused before anything is written, and kept only once complete: a run
// that fails removes what it wrote.  `key` is zeroed as soon as the cipher holds its
// tables.
command_outcome run_encryption(const block& iv, std::span<std::uint8_t, key_length> key,
                               const std::string& input_name, const std::string& output_name);

}  // namespace quorvan
