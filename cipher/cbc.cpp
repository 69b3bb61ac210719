#include "cipher/cbc.h"

#include <cstring>

namespace quorvan {
namespace {

void xor_block(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) {
    for (int j = 0; j < block_size; ++j) {
        dst[j] = a[j] ^ b[j];
    }
}

class reference_cbc final : public cbc_transform {
public:
    explicit reference_cbc(cipher_state& state) : state_(state) {}

    void encrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override {
        block work{};
        for (std::size_t i = 0; i < blocks; ++i) {
            xor_block(work.data(), in + i * block_size, chain.data());
            feistel_keyed(state_, work.data(), data_stage_count);
            chain = state_.block_out;
            std::memcpy(out + i * block_size, chain.data(), block_size);
        }
    }

    void decrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override {
        for (std::size_t i = 0; i < blocks; ++i) {
            block cipher_block{};
            std::memcpy(cipher_block.data(), in + i * block_size, block_size);
            feistel_keyed(state_, cipher_block.data(), data_stage_count);
            xor_block(out + i * block_size, state_.block_out.data(), chain.data());
            chain = cipher_block;
        }
    }

private:
    cipher_state& state_;
};

}  // namespace

std::unique_ptr<cbc_transform> make_reference_cbc(cipher_state& state) {
    return std::make_unique<reference_cbc>(state);
}

std::unique_ptr<cbc_transform> make_cbc(cipher_state& state) {
    return make_reference_cbc(state);
}

}  // namespace quorvan
