// Decryption of arbitrary file bytes under an arbitrary key.
//
// Input: 20 key bytes, one byte that chooses how the file is split across calls, then the
// file.  Whatever the bytes, decryption must not crash or misbehave, the decrypted
// stream holds every whole block after the IV, the recovered length never runs past that
// stream, every evaluation this processor runs agrees with the reference, and encrypting
// the stream again under the file's IV gives the file's blocks back.
#include <cstdint>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "fuzz/fuzz_input.h"
#include "library/file_layout.h"

using namespace quorvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::input_reader input(data, size);
    const key_bytes key = input.take<key_length>();
    const std::uint8_t pattern = input.take_byte();
    const std::uint8_t* file = input.rest();
    const std::size_t file_size = input.rest_size();

    static cipher_state state;
    key_setup(state, key.data());
    std::vector<std::uint8_t> reference_stream(file_size + block_length);
    const auto reference = make_reference_cbc(state);
    layout_decryptor whole(*reference);
    reference_stream.resize(whole.update(file, file_size, reference_stream.data()));

    const std::size_t whole_blocks = file_size < block_length ? 0 : (file_size - block_length) / block_length;
    FUZZ_CHECK(reference_stream.size() == whole_blocks * block_length);
    FUZZ_CHECK(whole.stream_size() == reference_stream.size());

    const std::optional<std::uint64_t> length = whole.plaintext_size();
    if (reference_stream.empty() || reference_stream.back() >= block_length) {
        FUZZ_CHECK(!length);
    } else {
        FUZZ_CHECK(length);
        FUZZ_CHECK(*length <= reference_stream.size());
        FUZZ_CHECK(*length == reference_stream.size() - block_length + reference_stream.back());
    }

    for (const cipher_path path : compiled_paths()) {
        if (!path_runs_here(path)) {
            continue;
        }
        const auto fast = make_cbc(state, {path, 1});
        layout_decryptor pieces(*fast);
        std::vector<std::uint8_t> stream(file_size + block_length);
        stream.resize(fuzzing::feed_in_pieces(pieces, file, file_size, pattern, stream.data()));
        FUZZ_CHECK(stream == reference_stream);
        FUZZ_CHECK(pieces.plaintext_size() == length);

        if (!stream.empty()) {
            block chain{};
            std::copy(file, file + block_length, chain.begin());
            std::vector<std::uint8_t> again(stream.size());
            fast->encrypt(chain, stream.data(), again.data(), stream.size() / block_length);
            FUZZ_CHECK(std::equal(again.begin(), again.end(), file + block_length));
        }
    }
    return 0;
}
