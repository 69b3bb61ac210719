#include "quorvan/quorvan.h"

#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "library/file_layout.h"
#include "library/keyed_cipher.h"

namespace quorvan {
namespace {

// Stream pieces: large enough that the cipher, not the stream calls, sets the pace.
constexpr std::size_t stream_chunk_size = std::size_t{1} << 16;

// Checks the room in `out`; false when there is no input, which completes no block.  An
// empty span may carry a null pointer, which the layout must never be handed.
bool accept_update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    // The check comes before any byte is consumed, so after the exception the object is unchanged
    // and the same input can be passed again. It applies to empty input too.
    if (out.size() < in.size() + output_slack) {
        throw std::length_error("quorvan: output span smaller than input size + output_slack");
    }
    return !in.empty();
}

block to_block(iv_view iv) {
    block b{};
    std::memcpy(b.data(), iv.data(), b.size());
    return b;
}

bool write_bytes(std::ostream& out, const std::uint8_t* data, std::size_t size) {
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// Reads up to `size` bytes; false when the stream went bad (the end of the input is
// not a failure).
bool read_bytes(std::istream& in, std::uint8_t* data, std::size_t size, std::size_t& got) {
    in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
    got = static_cast<std::size_t>(in.gcount());
    // A read that meets the end early sets the fail bit as well as the end bit, so testing the
    // stream itself would report every normal end as an error. Only the bad bit counts, and `got`
    // tells how much arrived.
    return !in.bad();
}

}  // namespace

struct file_encryptor::impl {
    block iv;
    keyed_cipher cipher;
    layout_encryptor layout;

    impl(key_view key, iv_view iv_bytes) : iv(to_block(iv_bytes)), cipher(key), layout(cipher.cbc(), iv) {}
};

file_encryptor::file_encryptor(key_view key, iv_view iv) : impl_(std::make_unique<impl>(key, iv)) {}
// The destructor and moves are defined here because unique_ptr needs the complete impl type to
// delete it. A move hands over only the pointer, so the references inside impl stay valid, but the
// moved-from object has no impl and may only be destroyed or assigned to.
file_encryptor::~file_encryptor() = default;
file_encryptor::file_encryptor(file_encryptor&&) noexcept = default;
file_encryptor& file_encryptor::operator=(file_encryptor&&) noexcept = default;

iv_view file_encryptor::header() const {
    return iv_view(impl_->iv);
}

std::size_t file_encryptor::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    return accept_update(in, out) ? impl_->layout.update(in.data(), in.size(), out.data()) : 0;
}

void file_encryptor::finish(std::span<std::uint8_t, block_length> out) {
    impl_->layout.finish(out.data());
}

struct file_decryptor::impl {
    keyed_cipher cipher;
    layout_decryptor layout;

    explicit impl(key_view key) : cipher(key), layout(cipher.cbc()) {}
};

file_decryptor::file_decryptor(key_view key) : impl_(std::make_unique<impl>(key)) {}
file_decryptor::~file_decryptor() = default;
file_decryptor::file_decryptor(file_decryptor&&) noexcept = default;
file_decryptor& file_decryptor::operator=(file_decryptor&&) noexcept = default;

std::size_t file_decryptor::update(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    return accept_update(in, out) ? impl_->layout.update(in.data(), in.size(), out.data()) : 0;
}

std::uint64_t file_decryptor::stream_size() const {
    return impl_->layout.stream_size();
}

std::optional<std::uint64_t> file_decryptor::plaintext_size() const {
    return impl_->layout.plaintext_size();
}

std::vector<std::uint8_t> encrypt_buffer(std::span<const std::uint8_t> plaintext, key_view key, iv_view iv) {
    file_encryptor encryptor(key, iv);
    std::vector<std::uint8_t> file(iv_length + plaintext.size() + output_slack);
    std::memcpy(file.data(), iv.data(), iv_length);
    const std::size_t blocks = encryptor.update(plaintext, std::span(file).subspan(iv_length));
    file.resize(encrypted_length(plaintext.size()));
    encryptor.finish(std::span<std::uint8_t, block_length>(file.data() + iv_length + blocks, block_length));
    return file;
}

std::optional<std::vector<std::uint8_t>> decrypt_buffer(std::span<const std::uint8_t> file, key_view key) {
    file_decryptor decryptor(key);
    std::vector<std::uint8_t> plain(file.size() + output_slack);
    plain.resize(decryptor.update(file, plain));
    const std::optional<std::uint64_t> size = decryptor.plaintext_size();
    if (!size) {
        return std::nullopt;
    }
    // This can only shrink the buffer, as the length is always below the stream size: the cut
    // removes the zero fill and the count.
    plain.resize(static_cast<std::size_t>(*size));
    return plain;
}

stream_status encrypt_stream(std::istream& in, std::ostream& out, key_view key, iv_view iv) {
    file_encryptor encryptor(key, iv);
    if (!write_bytes(out, iv.data(), iv.size())) {
        return stream_status::write_failed;
    }
    std::vector<std::uint8_t> plain(stream_chunk_size);
    std::vector<std::uint8_t> cipher(stream_chunk_size + output_slack);
    for (;;) {
        std::size_t got = 0;
        if (!read_bytes(in, plain.data(), plain.size(), got)) {
            return stream_status::read_failed;
        }
        const std::size_t produced = encryptor.update(std::span(plain).first(got), cipher);
        if (!write_bytes(out, cipher.data(), produced)) {
            return stream_status::write_failed;
        }
        // A short read means the end of the input. When the input is an exact multiple of the
        // chunk size, one more round reads 0 bytes and ends the loop.
        if (got < plain.size()) {
            break;
        }
    }
    block final_block{};
    encryptor.finish(final_block);
    // The flush brings out write errors that the stream's buffering would otherwise hide behind an
    // ok result.
    if (!write_bytes(out, final_block.data(), final_block.size()) || !out.flush()) {
        return stream_status::write_failed;
    }
    return stream_status::ok;
}

stream_status decrypt_stream(std::istream& in, std::ostream& out, key_view key) {
    file_decryptor decryptor(key);
    // The last block of the stream is the only one that may hold bytes beyond the
    // plaintext, so one block is always held back until the next one, or the end,
    // arrives.
    std::vector<std::uint8_t> encrypted(stream_chunk_size);
    std::vector<std::uint8_t> decrypted(block_length + stream_chunk_size + output_slack);
    std::size_t held = 0;  // bytes at the front of `decrypted` not yet written: none or one block
    for (;;) {
        std::size_t got = 0;
        if (!read_bytes(in, encrypted.data(), encrypted.size(), got)) {
            return stream_status::read_failed;
        }
        const std::size_t produced =
            decryptor.update(std::span(encrypted).first(got), std::span(decrypted).subspan(held));
        if (produced > 0) {
            const std::size_t ready = held + produced - block_length;
            if (!write_bytes(out, decrypted.data(), ready)) {
                return stream_status::write_failed;
            }
            std::memmove(decrypted.data(), decrypted.data() + ready, block_length);
            held = block_length;
        }
        if (got < encrypted.size()) {
            break;
        }
    }
    const std::optional<std::uint64_t> size = decryptor.plaintext_size();
    if (!size) {
        return stream_status::not_an_encryption;
    }
    // plaintext_size() accepts only a tail count below 32, so the plaintext ends inside
    // the held block.
    const std::size_t tail = static_cast<std::size_t>(*size - (decryptor.stream_size() - block_length));
    if (!write_bytes(out, decrypted.data(), tail) || !out.flush()) {
        return stream_status::write_failed;
    }
    return stream_status::ok;
}

}  // namespace quorvan
