// The encrypted file layout, on byte buffers.
//
// A file is a sequence of 32-byte blocks and nothing else: C0 (the IV), then one block
// for every whole 32 bytes of plaintext, then the ciphertext of the final block, which
// holds the r = L mod 32 leftover bytes, zero fill, and r itself in byte 31.  An input of
// L bytes thus gives 32 * (L / 32 + 2) bytes.  Blocks are chained by CBC (cipher/cbc.h).
//
// Reading decrypts every whole block after C0 into the "decrypted stream" (32 * N bytes)
// and ignores a partial block at the end of the file; the plaintext is the first
// 32 * N - 32 + r bytes of that stream, r being its last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cipher/cbc.h"

namespace quorvan {

// Encrypted size of a plaintext of `plain_size` bytes.
std::uint64_t encrypted_length(std::uint64_t plain_size);

// Plaintext size recovered from a decrypted stream of `stream_size` bytes whose last
// byte is `tail_count`; nullopt when the stream cannot come from an encryption (it is
// empty, or the size would run past its end).
std::optional<std::uint64_t> plaintext_size_from_stream(std::uint64_t stream_size, std::uint8_t tail_count);

// Where the last two whole blocks of a file of `file_size` bytes start: the block before
// the last (the IV when there is one whole block after it) and the last.  nullopt when no
// whole block follows the IV.
struct tail_offsets {
    std::uint64_t before_last;
    std::uint64_t last;
};
std::optional<tail_offsets> tail_of(std::uint64_t file_size);

// The plaintext size of a file of `file_size` bytes, from its last two whole blocks
// alone (at tail_of(file_size)): in CBC the last block decrypts from them, and its byte
// 31 is the tail count.  The same answer as plaintext_size() after feeding the whole
// file; nullopt when the file cannot be an encryption under the key of `cbc`.
std::optional<std::uint64_t> plaintext_size_from_tail(cbc_transform& cbc, std::uint64_t file_size,
                                                      const block& before_last, const block& last);

// Turns a plaintext, fed in pieces of any size, into the blocks that follow the IV.
class layout_encryptor {
public:
    layout_encryptor(cbc_transform& cbc, const block& iv);

    // Consumes `size` plaintext bytes and writes the ciphertext of every block they
    // complete to `out`, which must have room for size + 31 bytes.  Returns the number of
    // bytes written, a multiple of 32.
    std::size_t update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

    // Writes the 32-byte ciphertext of the final block to `out`; the encryptor is spent.
    void finish(std::uint8_t* out);

private:
    cbc_transform& cbc_;
    block chain_;
    block pending_{};
    std::size_t pending_size_ = 0;
};

// Turns an encrypted file, fed in pieces of any size from its first byte on, into its
// decrypted stream.
class layout_decryptor {
public:
    explicit layout_decryptor(cbc_transform& cbc);

    // Consumes `size` file bytes and writes the decrypted stream of every block they
    // complete to `out`, which must have room for size + 31 bytes.  The first 32 bytes
    // of the file are the IV and produce nothing.  Returns the number of bytes written.
    std::size_t update(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

    std::uint64_t stream_size() const { return stream_size_; }
    // The plaintext size of what has been fed, as plaintext_size_from_stream() tells it.
    std::optional<std::uint64_t> plaintext_size() const;

private:
    cbc_transform& cbc_;
    block chain_{};
    bool iv_complete_ = false;
    block pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t stream_size_ = 0;
    std::uint8_t last_byte_ = 0;
};

}  // namespace quorvan
