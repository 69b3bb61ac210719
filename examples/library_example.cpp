// Encrypts a message in the quorvan file format, decrypts it back from a buffer and from
// a stream, and shows a cut-off file being refused.  Build against quorvan::quorvan.
#include <quorvan/quorvan.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A fresh IV for every file; the command line derives its IVs from its state files
// instead, but any unpredictable 32 bytes will do.
std::array<std::uint8_t, quorvan::iv_length> fresh_iv() {
    std::random_device random;
    std::array<std::uint8_t, quorvan::iv_length> iv{};
    for (auto& b : iv) {
        b = static_cast<std::uint8_t>(random());
    }
    return iv;
}

}  // namespace

int main() {
    // The 20 key bytes; "quorvan -c" typed with this same 20-character word gives these.
    const std::string typed = "correct-horse-staple";
    std::array<std::uint8_t, quorvan::key_length> key{};
    std::copy(typed.begin(), typed.end(), key.begin());

    const std::string message = "Meet at the old mill at nine; bring the maps.";
    const std::vector<std::uint8_t> plain(message.begin(), message.end());

    const std::vector<std::uint8_t> file = quorvan::encrypt_buffer(plain, key, fresh_iv());
    std::cout << "encrypted " << plain.size() << " bytes into " << file.size() << " bytes\n";

    const auto back = quorvan::decrypt_buffer(file, key);
    const bool buffer_ok = back && *back == plain;
    std::cout << "buffer round trip: " << (buffer_ok ? "identical" : "DIFFERENT") << "\n";

    std::istringstream file_in(std::string(file.begin(), file.end()));
    std::ostringstream plain_out;
    const quorvan::stream_status status = quorvan::decrypt_stream(file_in, plain_out, key);
    const bool stream_ok = status == quorvan::stream_status::ok && plain_out.str() == message;
    std::cout << "stream round trip: " << (stream_ok ? "identical" : "DIFFERENT") << "\n";

    // With only the IV left there is no block to decrypt: no garbage length comes back.
    const std::vector<std::uint8_t> cut(file.begin(), file.begin() + quorvan::iv_length);
    const bool refused = !quorvan::decrypt_buffer(cut, key).has_value();
    std::cout << "file cut to its IV: " << (refused ? "not an encryption" : "ACCEPTED") << "\n";

    return buffer_ok && stream_ok && refused ? 0 : 1;
}
