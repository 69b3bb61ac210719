// The frozen known answers in data/known_answers.txt: the key tables and the data
// transform must reproduce them byte for byte, or files encrypted by earlier builds no
// longer decrypt.  The file describes its own format in its comment lines.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cipher/cipher_state.h"
#include "cipher/key_setup.h"

namespace quorvan {
namespace {

using byte_string = std::vector<std::uint8_t>;

struct block_answer {
    byte_string input;
    byte_string output;
};

// The optionals tell a table line that never appeared from one that was read, so an incomplete
// record can be rejected before its tables are compared.
struct key_record {
    int line = 0;  // of the "key" line, for messages
    byte_string key;
    std::optional<byte_string> sbox;
    std::optional<byte_string> nibble_keyed;
    std::optional<byte_string> byte_perm;
    std::vector<block_answer> blocks;
};

// Reads two digits per byte, so "0aff" gives {0x0A, 0xFF}. Bad text records a failure under the
// file's line number and returns an empty string, which lets the caller go on to later lines.
byte_string parse_hex(const std::string& text, int line) {
    if (text.size() % 2 != 0) {
        ADD_FAILURE() << "line " << line << ": odd number of hex digits";
        return {};
    }
    byte_string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::size_t used = 0;
        const int value = std::stoi(text.substr(i, 2), &used, 16);
        // stoi stops at the first character that is no hex digit: "4g" gives 4 with used at 1,
        // which must not pass as a byte.
        if (used != 2) {
            ADD_FAILURE() << "line " << line << ": bad hex digits '" << text.substr(i, 2) << "'";
            return {};
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Table and block lines belong to the nearest key line above them, so the order of lines in the
// file matters. A repeated table line replaces the earlier one, while block lines add up.
std::vector<key_record> read_records(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    std::vector<key_record> records;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        // Counted before the skip below, so that reported numbers match the file with its comments
        // and blank lines.
        ++line;
        if (text.empty() || text[0] == '#') {
            continue;
        }
        std::istringstream fields(text);
        std::string label;
        std::string first;
        std::string second;
        std::string extra;
        // Fields the line lacks stay empty, and extra catches a fourth one; the block branch
        // relies on both to insist on exactly two values.
        fields >> label >> first >> second >> extra;
        if (label == "key") {
            records.push_back({line, parse_hex(first, line), {}, {}, {}, {}});
            continue;
        }
        // back() on an empty vector is undefined, so a line with no key above it has to stop here.
        if (records.empty()) {
            ADD_FAILURE() << "line " << line << ": '" << label << "' before the first key line";
            continue;
        }
        key_record& record = records.back();
        if (label == "sbox") {
            record.sbox = parse_hex(first, line);
        } else if (label == "nibble_keyed") {
            record.nibble_keyed = parse_hex(first, line);
        } else if (label == "byte_perm") {
            record.byte_perm = parse_hex(first, line);
        } else if (label == "block" && !second.empty() && extra.empty()) {
            record.blocks.push_back({parse_hex(first, line), parse_hex(second, line)});
        } else {
            ADD_FAILURE() << "line " << line << ": unknown or malformed line '" << text << "'";
        }
    }
    return records;
}

// Joins the rows in index order: with rows of 16, entry [2][3] lands at 2 * 16 + 3 = 35.
template <typename Table>
byte_string flatten(const Table& table) {
    byte_string out;
    for (const auto& row : table) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

byte_string bytes_of(const std::array<std::uint8_t, 256>& table) {
    return byte_string(table.begin(), table.end());
}

TEST(KnownAnswers, KeyTablesAndDataTransformMatchTheFrozenFile) {
    const auto records = read_records(std::string(QUORVAN_TEST_DATA) + "/known_answers.txt");
    ASSERT_FALSE(records.empty()) << "no records in the known-answer file";
    // One state for all records: each key_setup must replace what the previous one left.
    auto state = std::make_unique<cipher_state>();
    for (const key_record& record : records) {
        SCOPED_TRACE("record of line " + std::to_string(record.line));
        ASSERT_EQ(record.key.size(), static_cast<std::size_t>(key_length));
        ASSERT_TRUE(record.sbox && record.nibble_keyed && record.byte_perm) << "incomplete record";
        ASSERT_FALSE(record.blocks.empty()) << "record without blocks";

        key_setup(*state, record.key.data());
        EXPECT_EQ(bytes_of(state->sbox), *record.sbox);
        EXPECT_EQ(flatten(state->nibble_keyed), *record.nibble_keyed);
        EXPECT_EQ(bytes_of(state->byte_perm), *record.byte_perm);

        for (const block_answer& answer : record.blocks) {
            ASSERT_EQ(answer.input.size(), static_cast<std::size_t>(block_length));
            ASSERT_EQ(answer.output.size(), static_cast<std::size_t>(block_length));
            feistel_keyed(*state, answer.input.data(), data_stage_count);
            EXPECT_EQ(byte_string(state->block_out.begin(), state->block_out.end()), answer.output);
            // The stored ciphertext decrypts back to the stored plaintext.
            feistel_keyed(*state, answer.output.data(), data_stage_count);
            EXPECT_EQ(byte_string(state->block_out.begin(), state->block_out.end()), answer.input);
        }
    }
}

}  // namespace
}  // namespace quorvan
