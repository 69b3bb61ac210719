// The IV and counter state kept between "-c" runs in the working directory.
//
// "iv.bin" holds the 32-byte IV of the previous encryption and "counter.bin" an 8-byte
// counter, byte 7 least significant; both are raw bytes with nothing around them.  A
// missing file starts from default_iv or 00..01 and is created with that value; a short
// file reads 0xFF for each missing byte, a long one is read for its first bytes and cut
// back when rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "cipher/cipher_state.h"
#include "cipher/paths.h"
#include "filecrypt/command_files.h"

namespace quorvan {

// Chain value used when no "iv.bin" exists yet.  Part of the file format like the
// cipher's tables; tools/gen_constants.py generates it into state_constants.cpp.
extern const block default_iv;

using counter_bytes = std::array<std::uint8_t, 8>;
inline constexpr counter_bytes counter_start = {0, 0, 0, 0, 0, 0, 0, 1};

// Advances the counter: byte 7 counts 0..255, and a carry into bytes 6..0 rolls a byte
// over when it would reach 255 (so those bytes never hold 255 after a carry); a carry
// out of byte 0 is dropped.
void counter_increment(counter_bytes& counter);

// The IV that follows `previous` under `counter`: the previous IV XORed with the counter
// (counter byte i mod 8 on block byte i), encrypted by feistel_keyed at the data stage
// count under the key made of block bytes 31 down to 12.  That key and its tables live in
// secret memory of this call's own, zeroed before it returns.  Key setup and the transform run on
// `path`, which must run here; every path gives the same IV.
block derive_iv(const block& previous, const counter_bytes& counter, cipher_path path = fastest_path());

// Which state file stopped next_iv, and how.
struct state_file_failure {
    enum operation { cannot_read, cannot_write };
    const char* name;  // iv_file_name or counter_file_name
    operation what;
};

// Reads both state files, derives the next IV into `chain`, and rewrites "iv.bin" with it
// and "counter.bin" with the advanced counter.  "iv.bin" (and, when it is new, the folder
// that holds its name) is forced to the disk before it returns; "counter.bin" is not,
// since no IV can come round again through it.  On failure names the state file that
// could not be read or written; the IV must then not be used.
std::optional<state_file_failure> next_iv(block& chain);

}  // namespace quorvan
