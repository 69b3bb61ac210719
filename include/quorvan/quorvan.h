// quorvan: encrypt and decrypt in the file format of the quorvan command line, between
// buffers or streams, under a caller's key and IV.  No console, no state files, no
// temporary file: the caller supplies everything and receives bytes.
//
// The format (docs/FORMAT.md): the 32-byte IV, one 32-byte CBC block for every whole
// 32 bytes of plaintext, then one final block holding the r = L mod 32 leftover bytes,
// zero fill and r itself in its last byte.  A plaintext of L bytes gives
// 32 * (L / 32 + 2) bytes.  Files written here decrypt with "quorvan -d" under the same
// 20 key bytes, and files written by "quorvan -c" decrypt here.
//
// There is no integrity check and no key check.  A wrong key gives a last decrypted
// byte above 31 seven times in eight, and that is reported as not an encryption; the
// eighth time it gives garbage of a plausible length.  A damaged byte anywhere before
// the last two blocks only garbles the plaintext, and nothing can tell.
//
// Every encryptor and decryptor owns its cipher tables: distinct objects may be used on
// distinct threads at once; one object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorvan/sizes.h"

namespace quorvan {

// key_length (20) and block_length (32) come from quorvan/sizes.h.
inline constexpr std::size_t iv_length = block_length;

// The key is exactly 20 bytes, all of them used whatever they hold (the command line
// fills the bytes a short typed key leaves open with a zero byte and its preset).
using key_view = std::span<const std::uint8_t, key_length>;
using iv_view = std::span<const std::uint8_t, iv_length>;

// update() writes at most its input size plus this many bytes.
inline constexpr std::size_t output_slack = block_length;

// Encrypted size of a plaintext of `plain_size` bytes.
std::uint64_t encrypted_length(std::uint64_t plain_size);

// Incremental encryption.  The file is header() followed by the outputs of every
// update(), in order, followed by the 32 bytes of finish().
class file_encryptor {
public:
    // Sets the cipher up for `key` (runs the key schedule once).  The IV should
    // be fresh for every file: two files under one key and IV share their leading blocks
    // as far as their plaintexts agree.
    file_encryptor(key_view key, iv_view iv);
    ~file_encryptor();
    file_encryptor(file_encryptor&&) noexcept;
    file_encryptor& operator=(file_encryptor&&) noexcept;
    file_encryptor(const file_encryptor&) = delete;
    file_encryptor& operator=(const file_encryptor&) = delete;

    // The first 32 bytes of the file: the IV itself.
    iv_view header() const;

    // Consumes the plaintext bytes of `in` and writes the ciphertext of every block they
    // complete to the front of `out`; returns how many bytes it wrote (a multiple of 32).
    // `out` must hold in.size() + output_slack bytes (std::length_error otherwise).
    std::size_t update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    // Writes the final block, which ends the file.  The encryptor is spent after it.
    void finish(std::span<std::uint8_t, block_length> out);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Incremental decryption into the decrypted stream: the plaintext followed by the
// 32 - r bytes of zero fill and count that end the final block.  Feed it the whole file
// from its first byte on; plaintext_size() then tells how much of the stream is
// plaintext.
class file_decryptor {
public:
    explicit file_decryptor(key_view key);
    ~file_decryptor();
    file_decryptor(file_decryptor&&) noexcept;
    file_decryptor& operator=(file_decryptor&&) noexcept;
    file_decryptor(const file_decryptor&) = delete;
    file_decryptor& operator=(const file_decryptor&) = delete;

    // Consumes file bytes and writes the decrypted stream of every block they complete to
    // the front of `out`; the first 32 bytes of the file are the IV and give nothing.
    // Returns how many bytes it wrote.  `out` must hold in.size() + output_slack bytes
    // (std::length_error otherwise).  1 to 31 bytes after the last whole block are
    // ignored.
    std::size_t update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

    // Bytes of decrypted stream written so far.
    std::uint64_t stream_size() const;

    // Once the whole file is fed: the plaintext length, 32 * N - 32 + r for N decrypted
    // blocks whose last byte is r.  nullopt when what was fed cannot be an encryption
    // under this key: no whole block after the IV, or r above 31.
    std::optional<std::uint64_t> plaintext_size() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Whole buffers.
std::vector<std::uint8_t> encrypt_buffer(std::span<const std::uint8_t> plaintext, key_view key, iv_view iv);
// nullopt when `file` cannot be an encryption under `key` (see plaintext_size()).
std::optional<std::vector<std::uint8_t>> decrypt_buffer(std::span<const std::uint8_t> file, key_view key);

enum class stream_status {
    ok,
    read_failed,       // the input stream went bad
    write_failed,      // the output stream went bad, or failed to flush
    not_an_encryption  // decryption only: see plaintext_size()
};

// Streams, read to their end in pieces; memory stays flat whatever the size.  The output
// is flushed before an ok return.  On any failure what was already written to `out` is
// incomplete (decryption: possibly garbage) and must be discarded: a decryption writes
// all but the last 32 bytes of the stream before it can know the file is sound.
stream_status encrypt_stream(std::istream& in, std::ostream& out, key_view key, iv_view iv);
stream_status decrypt_stream(std::istream& in, std::ostream& out, key_view key);

}  // namespace quorvan
