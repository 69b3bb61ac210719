// Encryption then decryption of arbitrary data, under an arbitrary key and an IV derived
// from an arbitrary state.
//
// Input: 20 key bytes, the 32-byte previous IV and the 8-byte counter of the state files,
// two bytes that choose how data and file are split across calls, then the data.  On
// every path this processor runs, the file must have the layout's size and start with
// the derived IV, decrypting it must give exactly the data back, and the file must be
// the same bytes as on every other path.
#include <cstdint>
#include <utility>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "filecrypt/iv_state.h"
#include "fuzz/fuzz_input.h"
#include "library/file_layout.h"

using namespace quorvan;

namespace {

// The file of `plain` on `path`, checked for its size and decrypted again on that path.
std::vector<std::uint8_t> round_trip(cipher_state& state, cipher_path path, const block& iv,
                                     const std::uint8_t* plain, std::size_t plain_size,
                                     std::uint8_t encrypt_pattern, std::uint8_t decrypt_pattern) {
    const auto cbc = make_cbc(state, {path, 1});
    std::vector<std::uint8_t> file(iv.begin(), iv.end());
    file.resize(block_length + plain_size + 2 * block_length);
    layout_encryptor encryptor(*cbc, iv);
    std::size_t written = block_length + fuzzing::feed_in_pieces(encryptor, plain, plain_size,
                                                                 encrypt_pattern, file.data() + block_length);
    encryptor.finish(file.data() + written);
    written += block_length;
    file.resize(written);
    FUZZ_CHECK(file.size() == encrypted_length(plain_size));

    layout_decryptor decryptor(*cbc);
    std::vector<std::uint8_t> stream(file.size() + block_length);
    stream.resize(
        fuzzing::feed_in_pieces(decryptor, file.data(), file.size(), decrypt_pattern, stream.data()));
    const std::optional<std::uint64_t> length = decryptor.plaintext_size();
    FUZZ_CHECK(length && *length == plain_size);
    FUZZ_CHECK(std::equal(plain, plain + plain_size, stream.begin()));
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::input_reader input(data, size);
    const key_bytes key = input.take<key_length>();
    const block previous = input.take<block_length>();
    const counter_bytes counter = input.take<8>();
    const std::uint8_t encrypt_pattern = input.take_byte();
    const std::uint8_t decrypt_pattern = input.take_byte();
    const std::uint8_t* plain = input.rest();
    const std::size_t plain_size = input.rest_size();

    const block iv = derive_iv(previous, counter);
    static cipher_state state;
    key_setup(state, key.data());
    std::vector<std::uint8_t> first_file;
    for (const cipher_path path : compiled_paths()) {
        if (!path_runs_here(path)) {
            continue;
        }
        std::vector<std::uint8_t> file =
            round_trip(state, path, iv, plain, plain_size, encrypt_pattern, decrypt_pattern);
        if (first_file.empty()) {
            first_file = std::move(file);
        } else {
            FUZZ_CHECK(file == first_file);
        }
    }
    return 0;
}
