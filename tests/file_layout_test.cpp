// The encrypted file layout on byte buffers, with no file system involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cipher/cbc.h"
#include "cipher/cipher_state.h"
#include "cipher_test_support.h"
#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

// Checks the encrypted file layout: an IV block, then CBC blocks of 32 bytes, the last of which
// holds the plaintext's tail, a zero fill and the tail's length in its final byte. Whole files
// from reference_cipher are compared with size formulas, with the output of make_cbc's transform,
// with a decryption done by hand and with piecewise feeding. An encryptor takes its updates first
// and then one finish; a decryptor is fed the file from its IV on and is then asked for its sizes.
// The tests share only this IV, and each one that needs a cipher state sets up its own.
const block test_iv = random_block(77);

// The lengths every layout property is tried on: the block edges and a few drawn ones.
std::vector<std::size_t> interesting_lengths() {
    std::vector<std::size_t> lengths = {0, 1, 31, 32, 33, 63, 64, 65, 100};
    // A fixed seed draws the same lengths on every run with a given standard library, so a failing
    // length comes up again.
    std::mt19937_64 generator(2024);
    // The range starts at 101, just above the largest listed length, so no drawn length repeats a
    // listed one.
    std::uniform_int_distribution<std::size_t> draw(101, 200000);
    for (int i = 0; i < 5; ++i) {
        lengths.push_back(draw(generator));
    }
    return lengths;
}

// Decrypts a file block by block straight through feistel_keyed, without the CBC or
// layout classes: P[i] = T(C[i]) ^ C[i-1].
bytes stream_by_hand(cipher_state& state, const bytes& file) {
    bytes stream;
    // Starting at the second block skips the IV, which is only XORed in, and the bound drops a
    // trailing partial block. A file under 64 bytes gives an empty stream.
    for (std::size_t at = block_length; at + block_length <= file.size(); at += block_length) {
        // The result lands in state.block_out, which the next call overwrites, so it is used up by
        // the inner loop before moving on.
        feistel_keyed(state, file.data() + at, data_stage_count);
        for (std::size_t j = 0; j < block_length; ++j) {
            // For the first block, at is 32 and this reads file bytes 0 to 31, the IV.
            stream.push_back(state.block_out[j] ^ file[at - block_length + j]);
        }
    }
    return stream;
}

// The size is 32 + (plain / 32 + 1) * 32. For 100 bytes that is 32 + 4 * 32 = 160, and a multiple
// of 32 still gains a full block, since the count byte needs room: 32 gives 96.
TEST(FileLayout, EncryptedSizeFollowsTheLayoutTable) {
    const struct {
        std::uint64_t plain;
        std::uint64_t file;
    } rows[] = {
        {0, 64},
        {1, 64},
        {31, 64},
        {32, 96},
        {33, 96},
        {100, 160},
        // Sizes past 4 GiB must not wrap.
        {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 64},
        {(std::uint64_t{1} << 40) + 31, (std::uint64_t{1} << 40) + 64},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(encrypted_length(row.plain), row.file) << row.plain;
    }
}

// A stream of at least one block with a count of at most 31 holds stream - 32 + count bytes, so
// 128 with count 4 gives 128 - 32 + 4 = 100. Anything else must give nullopt.
TEST(FileLayout, PlainLengthAcceptsOnlyWhatAnEncryptionCanProduce) {
    const std::uint64_t big = std::uint64_t{1} << 40;
    const struct {
        std::uint64_t stream;
        std::uint8_t tail;
        std::optional<std::uint64_t> length;
    } rows[] = {
        {0, 0, std::nullopt},  // no block after the IV
        {0, 31, std::nullopt},
        {32, 0, 0},  // an empty plaintext
        {32, 31, 31},
        {32, 32, std::nullopt},  // would run past the stream
        {32, 255, std::nullopt},
        {128, 4, 100},
        {big, 31, big - 1},
        {big, 200, std::nullopt},
    };
    for (const auto& row : rows) {
        // The count is widened to int for the message because a std::uint8_t would print as a
        // character.
        EXPECT_EQ(plaintext_size_from_stream(row.stream, row.tail), row.length)
            << row.stream << " " << int{row.tail};
    }
}

TEST(FileLayout, EveryLengthRoundTripsAtItsLayoutSize) {
    reference_cipher reference;
    reference_cipher fast;
    const auto fast_cbc = make_cbc(fast.state());
    for (const std::size_t length : interesting_lengths()) {
        const bytes plain = random_bytes(length, length);
        const bytes file = reference.encrypt(plain, test_iv);
        EXPECT_EQ(file.size(), encrypted_length(length)) << length;
        EXPECT_EQ(reference.decrypt(file), plain) << length;

        // The processor's fastest transform lays out the same file.
        layout_encryptor encryptor(*fast_cbc, test_iv);
        // The encryptor writes whole blocks only, and the buffer is then cut to what update
        // reported. For 100 bytes update yields 96, and finish adds the 32-byte block with the
        // last 4.
        bytes body(length + block_length);
        body.resize(encryptor.update(plain.data(), plain.size(), body.data()));
        block last{};
        encryptor.finish(last.data());
        body.insert(body.end(), last.begin(), last.end());
        // The encryptor does not emit the IV, so the comparison starts after it. The four-iterator
        // form of std::equal also fails when the sizes differ.
        EXPECT_TRUE(std::equal(body.begin(), body.end(), file.begin() + block_length, file.end())) << length;

        layout_decryptor decryptor(*fast_cbc);
        bytes stream(file.size() + block_length);
        stream.resize(decryptor.update(file.data(), file.size(), stream.data()));
        EXPECT_EQ(decryptor.stream_size(), stream.size()) << length;
        EXPECT_EQ(decryptor.plaintext_size(), length) << length;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), stream.begin())) << length;
    }
}

TEST(FileLayout, FinalBlockHoldsTheTailThenZeroFillThenItsCount) {
    reference_cipher cipher;
    for (const std::size_t length : {0, 1, 30, 31, 32, 33, 100}) {
        const bytes plain = random_bytes(length, 500 + length);
        const bytes file = cipher.encrypt(plain, test_iv);
        ASSERT_EQ(block_at(file, 0), test_iv) << length;
        const bytes stream = stream_by_hand(cipher.state(), file);
        // This must stop the test on a mismatch, because an empty stream would make the
        // subtraction for final_at wrap around.
        ASSERT_EQ(stream.size(), (length / 32 + 1) * 32) << length;

        const std::size_t tail = length % 32;
        const std::size_t final_at = stream.size() - block_length;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), stream.begin())) << length;
        // For length 100 the tail is 4: stream bytes 96 to 99 are plaintext, 100 to 126 zero, and
        // 127 holds 4. With a tail of 31 the loop does not run, as the count directly follows the
        // data.
        for (std::size_t j = tail; j < block_length - 1; ++j) {
            EXPECT_EQ(stream[final_at + j], 0) << length << " byte " << j;
        }
        EXPECT_EQ(stream.back(), tail) << length;
    }
}

TEST(FileLayout, FeedingInPiecesEqualsFeedingAtOnceBothWays) {
    reference_cipher cipher;
    const bytes plain = random_bytes(5000, 11);
    const bytes whole_file = cipher.encrypt(plain, test_iv);
    const bytes whole_stream = cipher.stream(whole_file);

    std::mt19937_64 generator(99);
    std::uniform_int_distribution<int> piece(0, 100);
    // Piece sizes with many zeros and ones among them, and now and then a large one.
    auto next_piece = [&](std::size_t left) {
        const int p = piece(generator);
        // Of the 101 values, 0 to 19 give an empty piece, 20 to 29 one byte and 98 to 100 give
        // 700. The rest give 0 to 67, so pieces end at varied places within a block.
        const std::size_t size = p < 20 ? 0 : p < 30 ? 1 : p > 97 ? 700 : static_cast<std::size_t>(p - 30);
        return std::min(size, left);
    };

    layout_encryptor encryptor(cipher.cbc(), test_iv);
    bytes file(test_iv.begin(), test_iv.end());
    for (std::size_t at = 0; at < plain.size();) {
        const std::size_t size = next_piece(plain.size() - at);
        // Up to 31 bytes can be waiting from earlier pieces, so this is the most an update may
        // write: 31 waiting and 1 new make one block of 32.
        bytes out(size + block_length - 1);
        const std::size_t produced = encryptor.update(plain.data() + at, size, out.data());
        EXPECT_EQ(produced % block_length, 0u);
        file.insert(file.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
        at += size;
    }
    block last{};
    encryptor.finish(last.data());
    file.insert(file.end(), last.begin(), last.end());
    EXPECT_EQ(file, whole_file);

    // The IV itself may arrive in pieces here, and nothing comes out until 64 bytes have been fed.
    layout_decryptor decryptor(cipher.cbc());
    bytes stream;
    for (std::size_t at = 0; at < whole_file.size();) {
        const std::size_t size = next_piece(whole_file.size() - at);
        bytes out(size + block_length - 1);
        const std::size_t produced = decryptor.update(whole_file.data() + at, size, out.data());
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
        at += size;
        // The count has to be right after every piece, including empty ones, and not just at the
        // end.
        EXPECT_EQ(decryptor.stream_size(), stream.size());
    }
    EXPECT_EQ(stream, whole_stream);
    EXPECT_EQ(decryptor.plaintext_size(), plain.size());
}

// Decrypting a block needs the ciphertext block before it, so a transform that overwrites its
// input must save that block first. Running the same input through separate buffers shows whether
// it does.
TEST(FileLayout, CbcInPlaceEqualsCopy) {
    reference_cipher cipher;
    const auto fast = make_cbc(cipher.state());
    cbc_transform* transforms[] = {&cipher.cbc(), fast.get()};
    using step = void (cbc_transform::*)(block&, const std::uint8_t*, std::uint8_t*, std::size_t);
    for (cbc_transform* cbc : transforms) {
        for (const step direction : {&cbc_transform::encrypt, &cbc_transform::decrypt}) {
            // 257 is one more than 256, so a transform working in batches of 2, 4, 8 or any power
            // of two up to 256 has a single block left over.
            for (const std::size_t blocks : {1, 3, 257}) {
                const bytes in = random_bytes(blocks * block_length, blocks);
                bytes copy(in.size());
                // The transform takes the chaining block by reference and may change it, so each
                // run starts from a fresh copy. Their final values must agree too, or a following
                // call would continue differently.
                block chain_copy = test_iv;
                (cbc->*direction)(chain_copy, in.data(), copy.data(), blocks);

                bytes in_place = in;
                block chain_in_place = test_iv;
                (cbc->*direction)(chain_in_place, in_place.data(), in_place.data(), blocks);
                EXPECT_EQ(in_place, copy) << blocks;
                EXPECT_EQ(chain_in_place, chain_copy) << blocks;
                // Without this, a transform that left its data untouched would pass the
                // comparisons above.
                EXPECT_NE(copy, in) << blocks;
            }
        }
    }
}

TEST(FileLayout, OneToThirtyOneAppendedBytesAreIgnored) {
    reference_cipher cipher;
    const bytes plain = random_bytes(77, 3);
    const bytes file = cipher.encrypt(plain, test_iv);
    const bytes stream = cipher.stream(file);
    // The 77-byte plaintext makes a file of 128 bytes, so these run from 129 to 159. One byte more
    // would complete another block, which would then be taken for the final one.
    for (std::size_t extra = 1; extra < block_length; ++extra) {
        bytes longer = file;
        const bytes junk = random_bytes(extra, 1000 + extra);
        longer.insert(longer.end(), junk.begin(), junk.end());
        EXPECT_EQ(cipher.stream(longer), stream) << extra;
        EXPECT_EQ(cipher.decrypt(longer), plain) << extra;
    }
}

TEST(FileLayout, AChangedByteGarblesItsBlockAndFlipsTheSameByteOfTheNext) {
    reference_cipher cipher;
    const bytes plain = random_bytes(5 * 32 + 9, 5);  // N = 6 blocks after the IV
    const bytes file = cipher.encrypt(plain, test_iv);
    const bytes stream = cipher.stream(file);
    const std::size_t blocks = file.size() / block_length;  // C0 .. CN
    constexpr std::uint8_t flip = 0x5A;

    for (std::size_t i = 0; i < blocks; ++i) {
        for (const std::size_t j : {0, 17, 31}) {
            bytes damaged = file;
            damaged[i * block_length + j] ^= flip;
            // The raw stream is compared because damage may hit the count byte, and decrypt would
            // then refuse the file or cut it elsewhere.
            const bytes got = cipher.stream(damaged);
            ASSERT_EQ(got.size(), stream.size());
            // Block k of the stream is P(k+1): C(i) feeds P(i) through the transform and
            // P(i+1) through the XOR.
            for (std::size_t k = 0; k + 1 < blocks; ++k) {
                const std::size_t at = k * block_length;
                int differing = 0;
                for (std::size_t b = 0; b < block_length; ++b) {
                    differing += got[at + b] != stream[at + b];
                }
                std::string where = "C";
                where += std::to_string(i) + " byte " + std::to_string(j) + ", P" + std::to_string(k + 1);
                // With i = 2 and j = 17, k = 1 is the garbled P2 and k = 2 is P3 with only byte 17
                // changed. A damaged IV (i = 0) garbles no block, and damage to the last block has
                // no next one to reach.
                if (i >= 1 && k + 1 == i) {
                    // Unrelated bytes agree about once in 256, so nearly all 32 should differ;
                    // half leaves wide room for chance.
                    EXPECT_GE(differing, 16) << where;  // garbled
                } else if (k == i) {
                    EXPECT_EQ(differing, 1) << where;
                    EXPECT_EQ(got[at + j], stream[at + j] ^ flip) << where;
                } else {
                    EXPECT_EQ(differing, 0) << where;
                }
            }
        }
    }
}

TEST(FileLayout, FilesWithoutAWholeBlockAfterTheIvHaveNoPlaintext) {
    reference_cipher cipher;
    const bytes file = random_bytes(64, 8);
    for (const std::size_t size : {0, 1, 31, 32, 33, 63}) {
        // A decryptor carries its position and chaining from one update to the next, so each size
        // needs a new one.
        layout_decryptor decryptor(cipher.cbc());
        bytes out(size + block_length);
        EXPECT_EQ(decryptor.update(file.data(), size, out.data()), 0u) << size;
        EXPECT_EQ(decryptor.stream_size(), 0u) << size;
        EXPECT_EQ(decryptor.plaintext_size(), std::nullopt) << size;
    }
    layout_decryptor decryptor(cipher.cbc());
    bytes out(64 + block_length);
    // The bytes are random, so the count byte may or may not be valid; only the sizes are checked
    // here, not the plaintext length.
    EXPECT_EQ(decryptor.update(file.data(), file.size(), out.data()), 32u);
    EXPECT_EQ(decryptor.stream_size(), 32u);
}

// The last two whole blocks tell what decrypting the whole file would: the plaintext
// length of a sound file, and that a wrong key or a damaged tail is not one, whatever
// bytes follow the last whole block.
TEST(FileLayout, TheTailTellsThePlaintextLengthOfTheWholeFile) {
    reference_cipher cipher;
    // The key must have exactly 20 characters, as reference_cipher copies that many bytes from it.
    reference_cipher wrong("another-key-20-bytes");
    const auto tail_length = [](reference_cipher& c, const bytes& file) {
        const auto at = tail_of(file.size());
        if (!at) {
            // The type is spelled out because both returns of the lambda must deduce the same one,
            // which a bare nullopt would not.
            return std::optional<std::uint64_t>();
        }
        // The block before the last is needed for the CBC XOR. For 99 bytes plus 31 extra, the
        // file has 191 bytes and its last whole block starts at 128, the one before at 96; a count
        // of 3 gives 128 - 32 + 3 = 99.
        return plaintext_size_from_tail(c.cbc(), file.size(), block_at(file, at->before_last),
                                        block_at(file, at->last));
    };
    const auto whole_length = [](reference_cipher& c, const bytes& file) {
        layout_decryptor decryptor(c.cbc());
        bytes out(file.size() + block_length);
        decryptor.update(file.data(), file.size(), out.data());
        return decryptor.plaintext_size();
    };
    int damaged = 0;
    for (std::size_t length = 0; length < 100; ++length) {
        const bytes file = cipher.encrypt(random_bytes(length, length), test_iv);
        for (const std::size_t extra : {0, 1, 31}) {
            bytes longer = file;
            longer.resize(file.size() + extra, 0xA5);
            EXPECT_EQ(tail_length(cipher, longer), std::optional<std::uint64_t>(length))
                << length << "+" << extra;
            // A wrong key cannot simply be expected to give nullopt: 32 of the 256 values of the
            // last byte are valid counts. Both ways must therefore agree, whether they refuse the
            // file or accept a meaningless length.
            EXPECT_EQ(tail_length(wrong, longer), whole_length(wrong, longer)) << length << "+" << extra;
            damaged += !tail_length(wrong, longer).has_value();
        }
    }
    EXPECT_GT(damaged, 0);  // a wrong key is refused most of the time, garbled otherwise
    // Below 64 bytes there are no two whole blocks, so the lambda must return before block_at
    // copies past the buffer.
    for (const std::size_t size : {0, 31, 32, 63}) {
        EXPECT_EQ(tail_length(cipher, random_bytes(size, size)), std::nullopt) << size;
    }
}

}  // namespace
}  // namespace quorvan::testing
