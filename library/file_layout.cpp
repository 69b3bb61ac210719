/*
 * Converts between plaintext and the blocks of an encrypted file, and works out the size of one
 * from the other. Both update() methods go through chain_blocks, which carries the CBC chain and
 * an incomplete block from call to call, so pieces must come in file order. finish() stores the
 * leftover count that the size functions later read back.
 */
#include "library/file_layout.h"

#include <algorithm>
#include <cstring>

namespace quorvan {

std::uint64_t encrypted_length(std::uint64_t plain_size) {
    // The 2 covers the IV and the final block, which is there even with nothing left over: 64 and
    // 70 bytes both give 32 * (2 + 2) = 128.
    return block_length * (plain_size / block_length + 2);
}

std::optional<std::uint64_t> plaintext_size_from_stream(std::uint64_t stream_size, std::uint8_t tail_count) {
    if (stream_size == 0 || tail_count >= block_length) {
        return std::nullopt;
    }
    // The final block counts for its leftover bytes only: a 96-byte stream ending in 6 gives 96 -
    // 32 + 6 = 70.
    return stream_size - block_length + tail_count;
}

std::optional<tail_offsets> tail_of(std::uint64_t file_size) {
    const std::uint64_t whole_blocks = file_size / block_length;  // the IV included
    if (whole_blocks < 2) {
        return std::nullopt;
    }
    // A 140-byte file has 4 whole blocks, giving 64 and 96; its last 12 bytes play no part.
    return tail_offsets{(whole_blocks - 2) * block_length, (whole_blocks - 1) * block_length};
}

std::optional<std::uint64_t> plaintext_size_from_tail(cbc_transform& cbc, std::uint64_t file_size,
                                                      const block& before_last, const block& last) {
    const std::optional<tail_offsets> at = tail_of(file_size);
    if (!at) {
        return std::nullopt;
    }
    block chain = before_last;
    block final_block{};
    cbc.decrypt(chain, last.data(), final_block.data(), 1);
    // The last block's offset equals the stream size, as the IV takes 32 file bytes but yields no
    // stream.
    return plaintext_size_from_stream(at->last, final_block[block_length - 1]);
}

namespace {

using cbc_step = void (cbc_transform::*)(block&, const std::uint8_t*, std::uint8_t*, std::size_t);

// Moves bytes from the front of the input into `buffer` until it holds a whole block.
bool top_up(block& buffer, std::size_t& filled, const std::uint8_t*& in, std::size_t& size) {
    const std::size_t take = std::min(size, block_length - filled);
    std::memcpy(buffer.data() + filled, in, take);
    filled += take;
    in += take;
    size -= take;
    return filled == block_length;
}

// Runs `step` over every block that `pending` and the input complete, straight from the
// input where possible, and keeps the remainder pending.  Returns the bytes written.
std::size_t chain_blocks(cbc_transform& cbc, cbc_step step, block& chain, block& pending,
                         std::size_t& pending_size, const std::uint8_t* in, std::size_t size,
                         std::uint8_t* out) {
    if (size == 0) {
        return 0;  // an empty piece may come with no buffer at all
    }
    std::size_t written = 0;
    if (pending_size > 0) {
        if (!top_up(pending, pending_size, in, size)) {
            return 0;
        }
        (cbc.*step)(chain, pending.data(), out, 1);
        pending_size = 0;
        written = block_length;
    }
    const std::size_t whole = size / block_length;
    (cbc.*step)(chain, in, out + written, whole);
    written += whole * block_length;
    // At most 31 bytes stay pending, which bounds the next call's output to size + 31 and leaves
    // byte 31 free for the count in finish().
    pending_size = size % block_length;
    std::memcpy(pending.data(), in + whole * block_length, pending_size);
    return written;
}

}  // namespace

layout_encryptor::layout_encryptor(cbc_transform& cbc, const block& iv) : cbc_(cbc), chain_(iv) {}

std::size_t layout_encryptor::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    return chain_blocks(cbc_, &cbc_transform::encrypt, chain_, pending_, pending_size_, in, size, out);
}

void layout_encryptor::finish(std::uint8_t* out) {
    // Clears what earlier data left behind the pending bytes.
    std::memset(pending_.data() + pending_size_, 0, block_length - pending_size_);
    pending_[block_length - 1] = static_cast<std::uint8_t>(pending_size_);
    cbc_.encrypt(chain_, pending_.data(), out, 1);
    pending_size_ = 0;
}

layout_decryptor::layout_decryptor(cbc_transform& cbc) : cbc_(cbc) {}

std::size_t layout_decryptor::update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    if (size == 0) {
        return 0;
    }
    if (!iv_complete_) {
        // The IV is gathered directly in chain_, with pending_size_ as its fill count, which must
        // return to 0 before chain_blocks reads it as pending ciphertext.
        if (!top_up(chain_, pending_size_, in, size)) {
            return 0;
        }
        iv_complete_ = true;
        pending_size_ = 0;
    }
    const std::size_t written =
        chain_blocks(cbc_, &cbc_transform::decrypt, chain_, pending_, pending_size_, in, size, out);
    // A call that completes no block keeps the last byte of earlier output.
    if (written > 0) {
        stream_size_ += written;
        last_byte_ = out[written - 1];
    }
    return written;
}

std::optional<std::uint64_t> layout_decryptor::plaintext_size() const {
    return plaintext_size_from_stream(stream_size_, last_byte_);
}

}  // namespace quorvan
