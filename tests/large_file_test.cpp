// A round trip of a file larger than 4 GiB, past every 32-bit size and offset.
//
// Labelled `large` (ctest -LE large leaves it out): it moves some 13 GiB through the
// cipher and pipes and writes 4 GiB to disk.  The input is sparse (made with ftruncate, with
// random data around the 2 GiB and 4 GiB marks and at both ends), the encrypted stream
// goes from "-c" to "-d" through a FIFO and the plaintext from "-d" to this test through
// another, so only temp.bin takes real disk space.  The test compares the plaintext with
// the input byte for byte as it arrives, then removes everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "child_process.h"
#include "filecrypt_test_support.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// Not a multiple of 32, so the final block carries data too.
constexpr std::uint64_t input_size = 4 * gib + mib + 17;

// Offsets of the random stretches in the sparse input.
const std::uint64_t data_at[] = {0, 2 * gib - mib / 2, 4 * gib - mib / 2, input_size - mib};

void make_sparse_input(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(input_size)), 0);
    for (const std::uint64_t offset : data_at) {
        const bytes stretch = random_bytes(mib, offset);
        ASSERT_EQ(pwrite(fd, stretch.data(), stretch.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(stretch.size()));
    }
    close(fd);
}

std::uint64_t free_bytes(const fs::path& dir) {
    struct statvfs st {};
    return statvfs(dir.c_str(), &st) == 0 ? std::uint64_t{st.f_bavail} * st.f_frsize : 0;
}

// Reads the plaintext from the FIFO `out` as "-d" writes it and compares it with the
// input as it arrives.  Returns the bytes that matched before the first difference or
// the end; `decrypt` ending, or `encrypt` failing, without a writer ever coming stops it.
std::uint64_t compare_as_it_arrives(const fs::path& out, const fs::path& input, quorvan_child& encrypt,
                                    quorvan_child& decrypt) {
    const int fifo = ::open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int original = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fifo, 0);
    EXPECT_GE(original, 0);
    std::vector<std::uint8_t> got(4 * mib);
    std::vector<std::uint8_t> want(got.size());
    std::uint64_t matched = 0;
    bool writer_seen = false;
    for (;;) {
        pollfd p{fifo, POLLIN, 0};
        if (poll(&p, 1, 1000) == 0) {
            // POLLHUP comes only after a writer came and went; before that, a run that
            // ended means no writer is coming.
            if (!writer_seen && (!decrypt.running() || (!encrypt.running() && encrypt.wait().status != 0))) {
                break;
            }
            continue;
        }
        const ssize_t n = read(fifo, got.data(), got.size());
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        writer_seen = true;
        const auto size = static_cast<std::size_t>(n);
        if (pread(original, want.data(), size, static_cast<off_t>(matched)) != n ||
            !std::equal(got.begin(), got.begin() + n, want.begin())) {
            ADD_FAILURE() << "the plaintext differs from the input within " << size << " bytes of offset "
                          << matched;
            break;
        }
        matched += size;
    }
    close(fifo);
    close(original);
    return matched;
}

TEST(LargeFile, ARoundTripPastFourGibibytes) {
    scratch_dir dir;
    const std::uint64_t stream_size = encrypted_length(input_size) - block_length;
    // temp.bin, the input's data, and room for everything else the machine does.
    if (free_bytes(dir.path()) < stream_size + gib) {
        GTEST_SKIP() << "needs " << (stream_size + gib) / mib << " MiB free in " << dir.path() << ", has "
                     << free_bytes(dir.path()) / mib;
    }
    make_sparse_input(dir / "big");
    ASSERT_EQ(mkfifo((dir / "enc.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);

    const sigpipe_ignored no_sigpipe;
    quorvan_child decrypt({"-d", "enc.fifo", "out.fifo"}, dir.path(), full_key_line);
    quorvan_child encrypt({"-c", "big", "enc.fifo"}, dir.path(), full_key_line);
    const std::uint64_t matched = compare_as_it_arrives(dir / "out.fifo", dir / "big", encrypt, decrypt);

    const run_result e = encrypt.wait();
    const run_result d = decrypt.wait();
    EXPECT_EQ(e.out, encrypt_banner("big") + encrypt_done);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(d.out, decrypt_banner("enc.fifo") + decrypt_done);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(matched, input_size);
    EXPECT_EQ(file_size_or_missing(dir / "temp.bin"), static_cast<long long>(stream_size));
}

}  // namespace
}  // namespace quorvan::testing
