// Helpers shared by the tests: scratch directories, whole-file access, a seeded byte
// generator, and runs of the real quorvan binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvan::testing {

using bytes = std::vector<std::uint8_t>;

// A fresh empty directory, removed with everything in it when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes `link` a symbolic link to `target`, or says why it cannot where the system or its
// C++ library makes none (MinGW's libstdc++ has no symbolic links), for the test to skip
// with that reason; nullopt once the link is made.
std::optional<std::string> symlink_refusal(const std::filesystem::path& target,
                                           const std::filesystem::path& link);

bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const bytes& data);
bytes text_bytes(const std::string& text);

// Deterministic pseudo-random bytes: the same seed gives the same bytes on every run.
bytes random_bytes(std::size_t size, std::uint64_t seed);

struct run_result {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status = -1;  // exit status, or -1 if the process did not exit normally
    int signal = 0;   // the terminating signal, if any
};

// Runs build/quorvan with `args` in directory `cwd`, feeding `input` on standard input
// (then closing it).  Standard output and error are captured separately.  Defined with
// the child-process harness, in the tests that the program's build has.
run_result run_quorvan(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::string& input = "");

// `text` with every "@/" in it standing for `dir` and a slash: how a table of cases names
// a path in a scratch directory it does not know yet.
std::string in_dir(std::string text, const std::filesystem::path& dir);
std::vector<std::string> in_dir(std::vector<std::string> texts, const std::filesystem::path& dir);

// Test output for a list of names: "[a][b]".
std::string shown(const std::vector<std::string>& names);

// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace quorvan::testing
