// Encryption then decryption of arbitrary data, under an arbitrary key and an IV derived
// from an arbitrary state.
//
// Input: 20 key bytes, the 32-byte previous IV and the 8-byte counter of the state files,
// two bytes that choose how data and file are split across calls, then the data.  The
// file must have the layout's size and start with the derived IV, and decrypting it must
// give exactly the data back.
#include <cstdint>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "filecrypt/iv_state.h"
#include "fuzz/fuzz_input.h"
#include "library/file_layout.h"

using namespace quorvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::input_reader input(data, size);
    const key_bytes key = input.take<key_size>();
    const block previous = input.take<block_size>();
    const counter_bytes counter = input.take<8>();
    const std::uint8_t encrypt_pattern = input.take_byte();
    const std::uint8_t decrypt_pattern = input.take_byte();
    const std::uint8_t* plain = input.rest();
    const std::size_t plain_size = input.rest_size();

    static cipher_state state;
    const block iv = derive_iv(state, previous, counter);
    key_setup(state, key.data());
    const auto cbc = make_cbc(state, {fastest_path(), 1});

    std::vector<std::uint8_t> file(iv.begin(), iv.end());
    file.resize(block_size + plain_size + 2 * block_size);
    layout_encryptor encryptor(*cbc, iv);
    std::size_t written = block_size + fuzzing::feed_in_pieces(encryptor, plain, plain_size, encrypt_pattern,
                                                               file.data() + block_size);
    encryptor.finish(file.data() + written);
    written += block_size;
    file.resize(written);
    FUZZ_CHECK(file.size() == encrypted_size(plain_size));

    layout_decryptor decryptor(*cbc);
    std::vector<std::uint8_t> stream(file.size() + block_size);
    stream.resize(
        fuzzing::feed_in_pieces(decryptor, file.data(), file.size(), decrypt_pattern, stream.data()));
    const std::optional<std::uint64_t> length = decryptor.plaintext_size();
    FUZZ_CHECK(length && *length == plain_size);
    FUZZ_CHECK(std::equal(plain, plain + plain_size, stream.begin()));
    return 0;
}
