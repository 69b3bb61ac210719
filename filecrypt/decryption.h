// The work of one "-d" on its files, once the key has been read.
//
// The whole decrypted stream goes to "temp.bin", held locked until the plaintext is out
// of it.  The plaintext goes to the output beside it, in the same pass, when the input's
// end tells the plaintext size first and the output can be had at once and is a regular
// file: only a regular file can be written again from its start, should a write there
// fail (that stops only the output, which is then made from temp.bin).  Otherwise (a
// pipe, a damaged tail, an output that cannot be had yet or is no regular file), or when
// the input changed while it was read and its stream is not what its end foretold, the
// output is made from temp.bin once that is complete, through the name temp.bin was
// opened under, and only while that name still leads to it.  An output that is the input
// itself is its replacement, put in place only once complete.
//
// The decryption's pool is offered the threads its waits show it needs
// (stream_pool_policy), out of those the pipeline's helpers for the sinks chosen leave.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cipher/cipher_state.h"
#include "filecrypt/command_outcome.h"

namespace quorvan {

// Decrypts the input `input_name` into temp.bin and its plaintext into the output
// `output_name`, and commits both; temp.bin stays, holding the decrypted stream.  `key`
// is zeroed as soon as the cipher holds its tables.
command_outcome run_decryption(std::span<std::uint8_t, key_length> key, const std::string& input_name,
                               const std::string& output_name);

}  // namespace quorvan
