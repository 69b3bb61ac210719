// Uses an installed quorvan, its header and libquorvan.a alone: the frozen sample pair
// must come out byte for byte, from a whole buffer and in pieces, and decrypt back.
//
//   consumer FROZEN_PLAIN FROZEN_CIPHER      (tests/data/frozen_plain.bin, frozen_cipher.bin)
#include <quorvan/quorvan.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

std::optional<bytes> read_all(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) {
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(size), '\0');
    if (!in.seekg(0) || !in.read(content.data(), size)) {
        return std::nullopt;
    }
    return bytes(content.begin(), content.end());
}

// The encryption through file_encryptor, fed `piece` bytes at a time.
bytes encrypt_in_pieces(const bytes& plain, quorvan::key_view key, quorvan::iv_view iv, std::size_t piece) {
    quorvan::file_encryptor encryptor(key, iv);
    const quorvan::iv_view header = encryptor.header();
    bytes file(header.begin(), header.end());
    bytes out(piece + quorvan::output_slack);
    for (std::size_t at = 0; at < plain.size(); at += piece) {
        const std::size_t n = std::min(piece, plain.size() - at);
        const std::size_t written = encryptor.update(std::span(plain).subspan(at, n), out);
        file.insert(file.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
    }
    std::array<std::uint8_t, 32> last{};
    encryptor.finish(last);
    file.insert(file.end(), last.begin(), last.end());
    return file;
}

bool report(std::string_view what, bool ok) {
    std::cout << what << ": " << (ok ? "identical" : "DIFFERENT") << "\n";
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: consumer FROZEN_PLAIN FROZEN_CIPHER\n";
        return 2;
    }
    const std::optional<bytes> plain = read_all(argv[1]);
    const std::optional<bytes> frozen = read_all(argv[2]);
    if (!plain || !frozen || frozen->size() < quorvan::iv_length) {
        std::cerr << "consumer: cannot read the frozen pair\n";
        return 2;
    }

    // The sample was encrypted under this 20-character key, with the IV it starts with.
    constexpr std::string_view typed = "FrozenKnownAnswer#20";
    std::array<std::uint8_t, quorvan::key_length> key{};
    std::copy(typed.begin(), typed.end(), key.begin());
    std::array<std::uint8_t, quorvan::iv_length> iv{};
    std::copy_n(frozen->begin(), iv.size(), iv.begin());

    bool ok = report("whole buffer encrypted", quorvan::encrypt_buffer(*plain, key, iv) == *frozen);
    ok = report("encrypted in pieces of 7 bytes", encrypt_in_pieces(*plain, key, iv, 7) == *frozen) && ok;
    const std::optional<bytes> back = quorvan::decrypt_buffer(*frozen, key);
    ok = report("decrypted", back && *back == *plain) && ok;
    return ok ? 0 : 1;
}
