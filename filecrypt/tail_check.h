// What the end of an encrypted file tells before the rest of it is read.
//
// In CBC the last block decrypts from the last two whole blocks alone, so a regular file
// shows at once whether it can be an encryption under the key and how long its plaintext
// is.  A decryption then writes its output in the same pass as "temp.bin", and a wrong key
// or a damaged file is known before an existing output is touched.
#pragma once

#include <cstdint>
#include <optional>

#include "cipher/cbc.h"
#include "platform/files.h"

namespace quorvan {

struct tail_check {
    // False when the input cannot be read from its end (a pipe, a device; or reading
    // there failed): only reading it through can tell.
    bool known = false;
    // When known: the plaintext size, or nullopt when the file cannot be an
    // encryption under this key.
    std::optional<std::uint64_t> plaintext_size;
};

// Reads the last two whole blocks of `input` (by position; its read position stays at
// the start) and decrypts the last under `cbc`, which it leaves as it was.
tail_check check_tail(input_file& input, cbc_transform& cbc);

}  // namespace quorvan
