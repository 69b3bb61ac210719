// Reading and rewriting the state files "iv.bin" and "counter.bin" from arbitrary
// contents, through next_iv in a private working directory.
//
// Input: one byte for each file giving its length (255: the file is missing; otherwise
// the value mod 65 for "iv.bin", mod 17 for "counter.bin", so that short, exact and long
// files all occur), then their contents.  next_iv must succeed, derive the IV from the
// first 32 and 8 bytes (0xFF for each missing byte, the start values for a missing
// file), and leave exactly the new IV and the advanced counter, and nothing else.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "filecrypt/iv_state.h"
#include "fuzz/fuzz_input.h"

using namespace quorvan;

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t missing = 255;

// The state files have fixed names in the working directory, so each case runs in a
// directory of its own, removed with the files in it when the case is done (a case that
// fails leaves it for a look).  The working directory is given back after the case, for
// libFuzzer's own relative paths.
class in_private_directory {
public:
    in_private_directory() : previous_(fs::current_path()) {
        // A new name, made by this call alone, as mkdtemp makes one.
        static std::mt19937_64 names{std::random_device{}()};
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            fs::path candidate =
                fs::temp_directory_path() / ("quorvan-fuzz-state-" + std::to_string(names()));
            std::error_code error;
            if (fs::create_directory(candidate, error)) {
                path_ = std::move(candidate);
            }
        }
        FUZZ_CHECK(!path_.empty());
        fs::current_path(path_);
    }
    ~in_private_directory() {
        std::error_code ignored;
        fs::remove(iv_file_name, ignored);
        fs::remove(counter_file_name, ignored);
        fs::current_path(previous_);
        FUZZ_CHECK(fs::remove(path_, ignored));
    }
    in_private_directory(const in_private_directory&) = delete;
    in_private_directory& operator=(const in_private_directory&) = delete;

private:
    fs::path previous_;
    fs::path path_;
};

void put_file(const char* name, std::uint8_t length, const std::uint8_t* content) {
    std::error_code ignored;
    fs::remove(name, ignored);
    if (length == missing) {
        return;
    }
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content), length);
    out.close();
    FUZZ_CHECK(out.good());
}

std::vector<std::uint8_t> get_file(const char* name) {
    std::ifstream in(name, std::ios::binary);
    FUZZ_CHECK(in.is_open());
    std::vector<std::uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(!in.bad());
    return content;
}

// What a state file of `length` bytes `content` gives: its first bytes, 0xFF where it is
// short, or `start` when it is missing.
template <std::size_t N>
std::array<std::uint8_t, N> as_read(std::uint8_t length, const std::uint8_t* content,
                                    const std::array<std::uint8_t, N>& start) {
    if (length == missing) {
        return start;
    }
    std::array<std::uint8_t, N> value;
    value.fill(0xFF);
    std::copy(content, content + std::min<std::size_t>(length, N), value.begin());
    return value;
}

std::size_t entries_in_working_directory() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(".")) {
        static_cast<void>(entry);
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const in_private_directory private_directory;
    fuzzing::input_reader input(data, size);
    std::uint8_t iv_length = input.take_byte();
    std::uint8_t counter_length = input.take_byte();
    iv_length = iv_length == missing ? missing : iv_length % 65;
    counter_length = counter_length == missing ? missing : counter_length % 17;
    const auto iv_content = input.take<64>();
    const auto counter_content = input.take<16>();

    put_file(iv_file_name, iv_length, iv_content.data());
    put_file(counter_file_name, counter_length, counter_content.data());

    block chain{};
    FUZZ_CHECK(!next_iv(chain));

    const block previous = as_read(iv_length, iv_content.data(), default_iv);
    counter_bytes counter = as_read(counter_length, counter_content.data(), counter_start);
    FUZZ_CHECK(chain == derive_iv(previous, counter));
    counter_increment(counter);
    FUZZ_CHECK(get_file(iv_file_name) == std::vector<std::uint8_t>(chain.begin(), chain.end()));
    FUZZ_CHECK(get_file(counter_file_name) == std::vector<std::uint8_t>(counter.begin(), counter.end()));
    FUZZ_CHECK(entries_in_working_directory() == 2);
    return 0;
}
