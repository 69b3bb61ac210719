/*
 * Gives tests throwaway directories, whole-file reads and writes, repeatable data and path
 * substitution in argument lists. A scratch directory lives exactly as long as its object, so
 * paths built from it are good only while that object exists. File contents travel as byte
 * vectors, opened in binary mode both ways so that line ends stay as they are. Failed opens and
 * unexpected link errors surface as exceptions.
 */
#include "test_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorvan::testing {

scratch_dir::scratch_dir() {
    // As mkdtemp does: a new name, made by this call alone, for its owner alone.
    thread_local std::mt19937_64 names{std::random_device{}()};
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = temp / ("quorvan-test-" + std::to_string(names()));
        std::error_code error;
        // True only when this call made the directory: a name already taken gives false, and the
        // loop draws another, up to 100 times.
        if (std::filesystem::create_directory(candidate, error)) {
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a scratch directory in " + temp.string());
}

scratch_dir::~scratch_dir() {
    // With an error code, a failed removal throws no filesystem_error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> symlink_refusal(const std::filesystem::path& target,
                                           const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
    if (!error) {
        return std::nullopt;
    }
    // Only these errors become a reason to skip; any other, such as a link name already taken,
    // throws and so fails the test.
    if (error == std::errc::function_not_supported || error == std::errc::operation_not_supported ||
        error == std::errc::operation_not_permitted) {
        return "no symbolic link can be made here (" + error.message() + ")";
    }
    throw std::filesystem::filesystem_error("cannot create symlink", target, link, error);
}

bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

bytes text_bytes(const std::string& text) {
    return bytes(text.begin(), text.end());
}

bytes random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 generator(seed);
    bytes out(size);
    for (auto& b : out) {
        // Keeps the top 8 of each 64-bit draw, so one draw makes one byte.
        b = static_cast<std::uint8_t>(generator() >> 56);
    }
    return out;
}

std::string in_dir(std::string text, const std::filesystem::path& dir) {
    const std::string prefix = dir.string() + "/";
    for (std::size_t at = text.find("@/"); at != std::string::npos;
         at = text.find("@/", at + prefix.size())) {
        text.replace(at, 2, prefix);
    }
    return text;
}

std::vector<std::string> in_dir(std::vector<std::string> texts, const std::filesystem::path& dir) {
    for (auto& text : texts) {
        text = in_dir(std::move(text), dir);
    }
    return texts;
}

std::string shown(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) {
        // Brackets keep an empty name visible: "a" and "" give "[a][]".
        s += "[" + n + "]";
    }
    return s;
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorvan::testing
