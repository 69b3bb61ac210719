// Prints the known-answer file tests/data/known_answers.txt from the reference cipher.
//
// It was run once, and its output committed; from then on that file is frozen and guards
// the file format: a change to the cipher or the schedule that alters any byte of it
// makes files encrypted before the change undecryptable.  Rerun it only to add records,
// never to refresh ones that fail.
//
//     build-dir/tests/gen_known_answers > tests/data/known_answers.txt
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cipher/cipher_state.h"
#include "cipher/key_setup.h"

namespace {

using namespace quorvan;

struct named_key {
    std::string comment;
    key_bytes bytes;
};

// The default preset, spelled out: the records must not move when the build's preset
// setting does.
constexpr const char* default_preset = "qhzkwmrvxtfjbnpsgdly";

key_bytes from_text(const char* text) {
    key_bytes key{};
    for (std::size_t i = 0; i < key_length; ++i) {
        key[i] = static_cast<std::uint8_t>(text[i]);
    }
    return key;
}

// A word of fewer than 20 characters as key entry lays it out: the word, a zero byte,
// then the preset's characters at the positions behind it.
key_bytes typed_short(const std::string& word) {
    key_bytes key = from_text(default_preset);
    for (std::size_t i = 0; i < word.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(word[i]);
    }
    key[word.size()] = 0;
    return key;
}

std::vector<named_key> keys() {
    key_bytes high{};
    for (std::size_t i = 0; i < key_length; ++i) {
        high[i] = static_cast<std::uint8_t>(0xFF - 5 * i);
    }
    return {
        {"twenty zero bytes", key_bytes{}},
        {"bytes 0xFF down to 0xA1 in steps of 5", high},
        {"the word \"abc\" typed before the default preset", typed_short("abc")},
        {"the default preset, no word typed", from_text(default_preset)},
        {"a typed word of 20 characters", from_text("Tr0ub4dor&3-Zebra!9x")},
    };
}

std::vector<block> blocks() {
    block zero{};
    block counting{};
    block text{};
    const char* words = "Thirty-two bytes of plain text.!";
    for (std::size_t i = 0; i < block_length; ++i) {
        counting[i] = static_cast<std::uint8_t>(i);
        text[i] = static_cast<std::uint8_t>(words[i]);
    }
    return {zero, counting, text};
}

void print_hex(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        std::printf("%02x", bytes[i]);
    }
}

}  // namespace

int main() {
    std::puts("# Known answers of the Quorvan key schedule and block transform.");
    std::puts("# Printed by tools/gen_known_answers.cpp from the reference cipher; frozen since.");
    std::puts("#");
    std::puts("# Lines starting with '#' are comments, blank lines are ignored.  A record starts");
    std::puts("# with a \"key\" line; the lines up to the next \"key\" line belong to it.  All");
    std::puts("# values are lowercase hex, two digits per byte, lowest index first:");
    std::puts("#   key <20 bytes>                the key bytes 0..19 given to key_setup");
    std::puts("#   sbox <256 bytes>              sbox[0..255] after key_setup");
    std::puts("#   nibble_keyed <256 bytes>      rows 0..15 in order, each row's 16 entries by column");
    std::puts("#   byte_perm <256 bytes>         byte_perm[0..255]");
    std::puts("#   block <32 bytes> <32 bytes>   an input block and feistel_keyed of it at stage count 6");
    auto state = std::make_unique<cipher_state>();
    for (const named_key& key : keys()) {
        key_setup(*state, key.bytes.data());
        std::printf("\n# %s\nkey ", key.comment.c_str());
        print_hex(key.bytes.data(), key.bytes.size());
        std::printf("\nsbox ");
        print_hex(state->sbox.data(), state->sbox.size());
        std::printf("\nnibble_keyed ");
        for (const auto& row : state->nibble_keyed) {
            print_hex(row.data(), row.size());
        }
        std::printf("\nbyte_perm ");
        print_hex(state->byte_perm.data(), state->byte_perm.size());
        std::printf("\n");
        for (const block& input : blocks()) {
            feistel_keyed(*state, input.data(), data_stage_count);
            std::printf("block ");
            print_hex(input.data(), input.size());
            std::printf(" ");
            print_hex(state->block_out.data(), state->block_out.size());
            std::printf("\n");
        }
    }
    return 0;
}
