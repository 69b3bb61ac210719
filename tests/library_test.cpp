// The embeddable library against itself, against the command line, and on inputs that
// cannot be encryptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <streambuf>

#include "cipher/cipher_state.h"
#include "cipher_test_support.h"
#include "cli/key_entry.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "quorvan/quorvan.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

using key_array = std::array<std::uint8_t, key_length>;
using iv_array = std::array<std::uint8_t, iv_length>;

// Copies the first key_length bytes of the text and no terminator. The text must hold at least
// that many, since memcpy does not check; the literals used here are 20 characters long.
key_array key_from(const std::string& text) {
    key_array k{};
    std::memcpy(k.data(), text.data(), k.size());
    return k;
}

const key_array test_key = key_from("library-test-key-20c");
// One IV shared by the tests, so that two encryptions of the same plaintext under the same key can
// be compared byte for byte.
const iv_array test_iv = random_block(7);

// Around the block size and around the 64 KiB pieces the stream functions read.
const std::size_t interesting_sizes[] = {0,    1,     31,    32,    33,    100,
                                         4096, 65535, 65536, 65567, 65568, 2 * 65536 + 5};

std::string as_string(const bytes& b) {
    return std::string(b.begin(), b.end());
}

bytes as_bytes(const std::string& s) {
    return bytes(s.begin(), s.end());
}

TEST(Library, BufferRoundTripKeepsEveryLengthAndHasTheLayoutSize) {
    for (const std::size_t size : interesting_sizes) {
        const bytes plain = random_bytes(size, size);
        const bytes file = encrypt_buffer(plain, test_key, test_iv);
        // One block for the IV, one for each whole block of plaintext, and a final block that is
        // there even when nothing is left over. Sizes 0 and 31 both give 64 bytes, 32 gives 96,
        // and 100 gives 32 * (3 + 2) = 160.
        ASSERT_EQ(file.size(), 32 * (size / 32 + 2)) << size;
        EXPECT_EQ(file.size(), encrypted_length(size)) << size;
        EXPECT_TRUE(std::equal(test_iv.begin(), test_iv.end(), file.begin())) << size;
        const auto back = decrypt_buffer(file, test_key);
        // An assertion rather than an expectation, because the next line dereferences the
        // optional.
        ASSERT_TRUE(back.has_value()) << size;
        EXPECT_EQ(*back, plain) << size;
    }
}

TEST(Library, StreamsGiveTheBufferBytesBothWays) {
    for (const std::size_t size : interesting_sizes) {
        const bytes plain = random_bytes(size, 100 + size);
        std::istringstream plain_in(as_string(plain));
        std::ostringstream file_out;
        ASSERT_EQ(encrypt_stream(plain_in, file_out, test_key, test_iv), stream_status::ok) << size;
        const bytes file = as_bytes(file_out.str());
        // With the same key and IV the two entry points must agree exactly, so a piece boundary
        // inside the stream function may leave no trace in the output.
        EXPECT_EQ(file, encrypt_buffer(plain, test_key, test_iv)) << size;

        std::istringstream file_in(file_out.str());
        std::ostringstream plain_out;
        ASSERT_EQ(decrypt_stream(file_in, plain_out, test_key), stream_status::ok) << size;
        EXPECT_EQ(as_bytes(plain_out.str()), plain) << size;
    }
}

// Feeds `data` to `step` in pieces of `piece` bytes and collects what it writes.
template <typename Step>
bytes feed_in_pieces(const bytes& data, std::size_t piece, Step step) {
    bytes out;
    // One call can write more than it was given, since bytes held back from earlier calls may
    // complete a block. The room therefore needs the slack on top of the piece size.
    bytes room(piece + output_slack);
    // The piece size must be above zero or the loop would not advance. Empty data makes no call
    // and gives an empty result.
    for (std::size_t at = 0; at < data.size(); at += piece) {
        // The last piece may be shorter: 1000 bytes in pieces of 999 are fed as 999 and then 1.
        const std::size_t n = std::min(piece, data.size() - at);
        const std::size_t wrote = step(std::span(data).subspan(at, n), std::span(room));
        // Only the bytes the step reports are kept, as the rest of the room may hold leftovers of
        // an earlier call. A count of zero is normal: one-byte pieces seldom complete a block.
        out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(wrote));
    }
    return out;
}

TEST(Library, IncrementalPiecesOfAnySizeGiveTheSameFile) {
    const bytes plain = random_bytes(1000, 3);
    const bytes expected = encrypt_buffer(plain, test_key, test_iv);
    for (const std::size_t piece : {1, 5, 31, 32, 33, 64, 999}) {
        file_encryptor enc(test_key, test_iv);
        // The header supplies the IV block that opens the file; update yields just the cipher
        // blocks after it.
        bytes file(enc.header().begin(), enc.header().end());
        const bytes blocks =
            feed_in_pieces(plain, piece, [&enc](auto in, auto out) { return enc.update(in, out); });
        file.insert(file.end(), blocks.begin(), blocks.end());
        std::array<std::uint8_t, block_length> last{};
        // The 1000 bytes make 31 whole blocks, 992 bytes, which update has written by now. The
        // remaining 8 go into this one final block with the fill and the count.
        enc.finish(last);
        file.insert(file.end(), last.begin(), last.end());
        EXPECT_EQ(file, expected) << piece;

        file_decryptor dec(test_key);
        const bytes stream =
            feed_in_pieces(expected, piece, [&dec](auto in, auto out) { return dec.update(in, out); });
        // The decryptor takes in the whole file, IV included, and gives back everything but the
        // IV: 31 whole blocks and the final one, 1024 bytes.
        ASSERT_EQ(stream.size(), 32 * 32u) << piece;
        EXPECT_EQ(dec.stream_size(), stream.size()) << piece;
        // The plaintext size comes from the count in the last byte: 1024 - 32 + 8 = 1000. The
        // stream itself is 24 bytes longer than the plaintext, so the comparison below covers its
        // beginning only.
        ASSERT_EQ(dec.plaintext_size(), std::optional<std::uint64_t>(1000)) << piece;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), stream.begin())) << piece;
        // The stream ends with the final block's zero fill and its count, 1000 mod 32.
        EXPECT_EQ(stream.back(), 1000 % 32) << piece;
    }
}

// The command line's keyed cipher gives the same bytes as the library's objects, with its
// decryption spread over threads too.
TEST(Library, AKeyedCipherGivesTheSameFileAsTheLibraryAndReadsItBack) {
    const bytes plain = random_bytes(70001, 11);  // some 2,200 blocks: pieces for 4 threads
    const bytes expected = encrypt_buffer(plain, test_key, test_iv);
    block iv{};
    std::copy(test_iv.begin(), test_iv.end(), iv.begin());
    {
        keyed_cipher cipher(test_key);
        layout_encryptor enc(cipher.cbc(), iv);
        // The file is begun with the IV by hand here, because the layout encryptor's update and
        // finish produce only the blocks that follow it.
        bytes file(iv.begin(), iv.end());
        bytes out(plain.size() + output_slack);
        // The update runs first, while the buffer still has its full size, and its return value
        // then cuts the buffer down. Of 70001 bytes it writes 2187 blocks, 69984 bytes, and leaves
        // 17 for finish.
        out.resize(enc.update(plain.data(), plain.size(), out.data()));
        file.insert(file.end(), out.begin(), out.end());
        block last{};
        enc.finish(last.data());
        file.insert(file.end(), last.begin(), last.end());
        EXPECT_EQ(file, expected);
    }
    for (const unsigned threads : {1U, 4U}) {
        keyed_cipher cipher(test_key, threads);
        layout_decryptor dec(cipher.cbc());
        bytes stream(expected.size() + output_slack);
        // The whole file goes in with a single call, which gives the four-thread cipher enough
        // blocks at once to divide. The result must not depend on the number of threads.
        stream.resize(dec.update(expected.data(), expected.size(), stream.data()));
        ASSERT_EQ(dec.plaintext_size(), std::optional<std::uint64_t>(plain.size())) << threads;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), stream.begin())) << threads;
    }
}

// Each object owns its tables: interleaving two keys, and moving an object midway, must
// change nothing.
TEST(Library, ObjectsUnderDifferentKeysInterleavedAndMovedStayIndependent) {
    const key_array other_key = key_from("another-key-of-20-ch");
    const bytes plain = random_bytes(200, 11);
    file_encryptor a(test_key, test_iv);
    file_encryptor b(other_key, test_iv);
    bytes out_a(test_iv.begin(), test_iv.end());
    bytes out_b(test_iv.begin(), test_iv.end());
    bytes room(100 + output_slack);
    // The 200 bytes go in as two pieces of 100, which is three blocks and 4 bytes. Both objects
    // thus hold an unfinished block between the rounds, when the move happens.
    for (std::size_t at = 0; at < plain.size(); at += 100) {
        const auto piece = std::span(plain).subspan(at, 100);
        std::size_t n = a.update(piece, room);
        out_a.insert(out_a.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
        n = b.update(piece, room);
        out_b.insert(out_b.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
        if (at == 0) {
            // Moving out and back exercises both the move constructor and the move assignment. The
            // pending 4 bytes and the chaining state must travel along, and since the temporary
            // dies at the end of this scope, the object must not go on pointing into it.
            file_encryptor moved(std::move(a));
            a = std::move(moved);
        }
    }
    // Both objects finish into the same array, so the first one's block has to be appended before
    // the second finish overwrites it.
    std::array<std::uint8_t, block_length> last{};
    a.finish(last);
    out_a.insert(out_a.end(), last.begin(), last.end());
    b.finish(last);
    out_b.insert(out_b.end(), last.begin(), last.end());
    EXPECT_EQ(out_a, encrypt_buffer(plain, test_key, test_iv));
    EXPECT_EQ(out_b, encrypt_buffer(plain, other_key, test_iv));
    // Plaintext and IV are the same for both, so a difference can come only from the keys. Without
    // this check, two objects that ignored their keys could pass.
    EXPECT_NE(out_a, out_b);
}

// What the library writes is what "-c" writes for the same key bytes and IV, and each
// side decrypts the other's files.  A short typed key is completed by a zero byte and
// the preset, so the library needs those same 20 bytes.
TEST(Library, MatchesTheCommandLineBothWays) {
    const auto& preset = key_preset();
    key_array short_key{};
    // The preset fills all 20 bytes first, then the typed characters and a zero go over the front.
    // Bytes 0 to 2 are the text, byte 3 is zero, and bytes 4 to 19 remain the preset's.
    std::memcpy(short_key.data(), preset.data(), short_key.size());
    std::memcpy(short_key.data(), "abc", 3);
    short_key[3] = 0;
    // Pairs what is typed at the command line with the key bytes the library must be given to
    // match it.
    struct key_case {
        std::string typed;
        key_array bytes;
    };
    const key_case keys[] = {{"command-line-key-20c", key_from("command-line-key-20c")},
                             {"abc", short_key},
                             {"", key_from(std::string(preset.begin(), preset.end()))}};
    for (const auto& k : keys) {
        for (const std::size_t size : {0, 33, 5000}) {
            scratch_dir dir;
            const bytes plain = random_bytes(size, 50 + size);
            write_file(dir / "plain.dat", plain);
            const run_result enc = run_quorvan({"-c", "plain.dat", "plain.enc"}, dir.path(), k.typed + "\n");
            ASSERT_EQ(enc.status, 0) << enc.out;
            const bytes file = read_file(dir / "plain.enc");
            // Guards the copy below, which reads iv_length bytes from the file.
            ASSERT_GE(file.size(), iv_length);
            iv_array iv{};
            // The command line is not told which IV to use, so the one it used is read back from
            // the front of its file. Only with that same IV can the library reproduce the file.
            std::memcpy(iv.data(), file.data(), iv.size());
            EXPECT_EQ(encrypt_buffer(plain, k.bytes, iv), file) << "[" << k.typed << "] " << size;
            EXPECT_EQ(decrypt_buffer(file, k.bytes), std::optional<bytes>(plain)) << "[" << k.typed << "]";

            const iv_array own_iv = random_block(size);
            write_file(dir / "lib.enc", encrypt_buffer(plain, k.bytes, own_iv));
            const run_result dec = run_quorvan({"-d", "lib.enc", "lib.out"}, dir.path(), k.typed + "\n");
            ASSERT_EQ(dec.status, 0) << dec.out;
            EXPECT_EQ(read_file(dir / "lib.out"), plain) << "[" << k.typed << "] " << size;
        }
    }
}

// Files that cannot be encryptions: too short for a block after the IV, or whose last
// decrypted byte is above 31.  Flipping a bit of the block before the last flips the
// same bit of the decrypted stream's last byte, whatever the key.
TEST(Library, InputThatCannotBeAnEncryptionIsReported) {
    // The 40 bytes make a file of 96: the IV, one whole block, and a final block holding 8 bytes
    // and the count.
    const bytes good = encrypt_buffer(random_bytes(40, 9), test_key, test_iv);  // tail count 8
    const auto flip_last_count = [&good](std::uint8_t bit) {
        bytes b = good;
        // In the 96-byte file this is index 63, the last byte of the block before the final one.
        // Chaining XORs that block into the decrypted final block, so the bit lands in the count:
        // 8 ^ 0x20 = 40 and 8 ^ 0x80 = 136.
        b[good.size() - 33] ^= bit;
        return b;
    };
    const struct {
        const char* what;
        bytes file;
    } cases[] = {
        {"empty", {}},
        {"shorter than the IV", bytes(good.begin(), good.begin() + 31)},
        {"only the IV", bytes(good.begin(), good.begin() + 32)},
        {"IV and a partial block", bytes(good.begin(), good.begin() + 63)},
        {"count 8 becomes 40", flip_last_count(0x20)},
        {"count 8 becomes 136", flip_last_count(0x80)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt_buffer(c.file, test_key), std::nullopt) << c.what;
        std::istringstream in(as_string(c.file));
        std::ostringstream out;
        EXPECT_EQ(decrypt_stream(in, out, test_key), stream_status::not_an_encryption) << c.what;
    }
    // A count that stays below 32 passes unnoticed: the format has no integrity check.
    const auto quiet = decrypt_buffer(flip_last_count(0x10), test_key);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->size(), 32u + 24);
}

TEST(Library, BytesAfterTheLastWholeBlockAreIgnored) {
    const bytes plain = random_bytes(70, 21);
    bytes file = encrypt_buffer(plain, test_key, test_iv);
    // The longest tail that is not a block. One byte more would form a whole block, which would
    // then be taken for the final one.
    const bytes junk = random_bytes(31, 22);
    file.insert(file.end(), junk.begin(), junk.end());
    EXPECT_EQ(decrypt_buffer(file, test_key), std::optional<bytes>(plain));
}

// A stream buffer that accepts `limit` bytes and then fails every write, or fails every
// read at once.
class failing_buffer : public std::streambuf {
public:
    explicit failing_buffer(std::size_t limit) : limit_(limit) {}

protected:
    // No put area is set, so every character written arrives here and can be counted.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            // An end-of-file argument carries no character; any other value returned means
            // success, and nothing is counted.
            return traits_type::not_eof(c);
        }
        if (written_ == limit_) {
            // Returning end-of-file is how a stream buffer refuses a character, and the ostream
            // above it then goes into a failed state.
            return traits_type::eof();
        }
        ++written_;
        return c;
    }
    // The istream's read functions catch this and set badbit. Returning end-of-file instead would
    // look like an input that simply ended.
    int_type underflow() override { throw std::ios_base::failure("device gone"); }

private:
    std::size_t limit_;
    std::size_t written_ = 0;
};

TEST(Library, StreamFailuresAreReportedAsSuch) {
    const bytes plain = random_bytes(1000, 31);
    const std::string file = as_string(encrypt_buffer(plain, test_key, test_iv));
    // The limits fail the first byte, the first byte after the IV, and one in mid-file. Both
    // outputs, 1056 bytes encrypted and 1000 decrypted, are longer than the largest limit, so a
    // failure must occur.
    for (const std::size_t limit : {0, 32, 500}) {
        failing_buffer sink(limit);
        std::ostream out(&sink);
        std::istringstream plain_in(as_string(plain));
        EXPECT_EQ(encrypt_stream(plain_in, out, test_key, test_iv), stream_status::write_failed) << limit;

        // A new buffer is needed because the count of the first one is already at its limit.
        failing_buffer sink2(limit);
        std::ostream out2(&sink2);
        std::istringstream file_in(file);
        EXPECT_EQ(decrypt_stream(file_in, out2, test_key), stream_status::write_failed) << limit;
    }
    failing_buffer source(0);
    std::istream in(&source);
    std::ostringstream out;
    EXPECT_EQ(encrypt_stream(in, out, test_key, test_iv), stream_status::read_failed);
    // A new istream on the same source, because the first one keeps its error state.
    std::istream in2(&source);
    EXPECT_EQ(decrypt_stream(in2, out, test_key), stream_status::read_failed);
}

TEST(Library, AnOutputSpanWithoutTheSlackIsRefused) {
    file_encryptor enc(test_key, test_iv);
    bytes in(64);
    // One byte short of the required room, the nearest size that must be refused; both directions
    // demand the same slack.
    bytes out(64 + output_slack - 1);
    EXPECT_THROW(enc.update(in, out), std::length_error);
    file_decryptor dec(test_key);
    EXPECT_THROW(dec.update(in, out), std::length_error);
}

}  // namespace
}  // namespace quorvan::testing
