#include "filecrypt/iv_state.h"

#include <cstring>

#include "cipher/constants.h"
#include "cipher/key_setup.h"
#include "filecrypt/file_io.h"
#include "filecrypt/messages.h"

namespace quorvan {
namespace {

// Fills `bytes` from the state file `name`, or from `start` (creating the file with it)
// when the file cannot be opened.
std::optional<std::string> load_state(const char* name, std::uint8_t* bytes, std::size_t size,
                                      const std::uint8_t* start) {
    auto file = input_file::open(name);
    if (!file) {
        std::memcpy(bytes, start, size);
        if (!write_whole_file(name, bytes, size)) {
            return messages::cant_be_written(name);
        }
        return std::nullopt;
    }
    std::memset(bytes, 0xFF, size);  // what a short file lacks reads as 0xFF
    const read_result got = file->read(bytes, size);
    if (!got.ok || !file->close()) {
        return messages::cant_be_read(name);
    }
    return std::nullopt;
}

}  // namespace

void counter_increment(counter_bytes& counter) {
    if (counter[7] != 255) {
        ++counter[7];
        return;
    }
    counter[7] = 0;
    for (int k = 6; k >= 0; --k) {
        counter[k] = static_cast<std::uint8_t>(counter[k] + 1);
        if (counter[k] != 255) {
            return;
        }
        counter[k] = 0;
    }
}

block derive_iv(cipher_state& state, const block& previous, const counter_bytes& counter) {
    block mixed{};
    for (int i = 0; i < block_size; ++i) {
        mixed[i] = previous[i] ^ counter[i % 8];
    }
    key_bytes iv_key{};
    for (int i = 0; i < key_size; ++i) {
        iv_key[i] = mixed[block_size - 1 - i];
    }
    key_setup(state, iv_key.data());
    feistel_keyed(state, mixed.data(), data_stage_count);
    return state.block_out;
}

std::optional<std::string> next_iv(cipher_state& state, block& chain) {
    if (auto failure = load_state(iv_file_name, chain.data(), chain.size(), default_iv.data())) {
        return failure;
    }
    counter_bytes counter{};
    if (auto failure = load_state(counter_file_name, counter.data(), counter.size(), counter_start.data())) {
        return failure;
    }
    chain = derive_iv(state, chain, counter);
    if (!write_whole_file(iv_file_name, chain.data(), chain.size())) {
        return messages::cant_be_written(iv_file_name);
    }
    counter_increment(counter);
    if (!write_whole_file(counter_file_name, counter.data(), counter.size())) {
        return messages::cant_be_written(counter_file_name);
    }
    return std::nullopt;
}

}  // namespace quorvan
