// Helpers for the file-encryption tests: a key typed in full (so the configured preset
// plays no part), whole-file encryption and decryption in memory through the layout
// classes and the reference transform, the console texts of the two commands, and a
// cap on the size of files a child process may write.
#pragma once

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/key_setup.h"
#include "library/file_layout.h"
#include "test_support.h"

namespace quorvan::testing {

// Twenty characters: read_key takes them all, so the key bytes are exactly these.
inline const std::string full_key = "Tq7#vL2pXw9!mZ4rB8nK";
inline const std::string full_key_line = full_key + "\n";

inline std::string encrypt_banner(const std::string& input) {
    return "Encrypt : " + input + "\nEnter a key : ";
}
inline std::string decrypt_banner(const std::string& input) {
    return "Decrypt : " + input + "\nEnter a key : ";
}
inline const std::string encrypt_done = "\nEncryption done !\n";
inline const std::string decrypt_done = "\nDecryption done !\n";

// A run that printed exactly `out` on standard output, nothing on standard error, and
// ended with `status`.
inline void expect_run(const run_result& r, const std::string& out, int status, const std::string& what) {
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, status) << what;
}

inline block block_at(const bytes& data, std::size_t offset) {
    block b{};
    std::memcpy(b.data(), data.data() + offset, block_length);
    return b;
}

// A cipher state of its own, set up for one 20-character key, with the reference CBC
// (the program itself runs the fast paths through the library's keyed_cipher).
class reference_cipher {
public:
    explicit reference_cipher(std::string_view key20 = full_key) : state_(std::make_unique<cipher_state>()) {
        EXPECT_EQ(key20.size(), static_cast<std::size_t>(key_length));
        key_bytes key{};
        std::memcpy(key.data(), key20.data(), key.size());
        key_setup(*state_, key.data());
        cbc_ = make_reference_cbc(*state_);
    }

    cipher_state& state() { return *state_; }
    cbc_transform& cbc() { return *cbc_; }

    // The whole encrypted file: the IV, the blocks and the final block.
    bytes encrypt(const bytes& plain, const block& iv) {
        layout_encryptor encryptor(*cbc_, iv);
        bytes file(iv.begin(), iv.end());
        bytes body(plain.size() + block_length);
        body.resize(encryptor.update(plain.data(), plain.size(), body.data()));
        file.insert(file.end(), body.begin(), body.end());
        block last{};
        encryptor.finish(last.data());
        file.insert(file.end(), last.begin(), last.end());
        return file;
    }

    // The decrypted stream of a file: every whole block after the IV, decrypted.
    bytes stream(const bytes& file) {
        layout_decryptor decryptor(*cbc_);
        bytes out(file.size() + block_length);
        out.resize(decryptor.update(file.data(), file.size(), out.data()));
        return out;
    }

    // The plaintext of a file, or nullopt when its layout cannot be read.
    std::optional<bytes> decrypt(const bytes& file) {
        const bytes s = stream(file);
        if (s.empty()) {
            return std::nullopt;
        }
        const auto length = plaintext_size_from_stream(s.size(), s.back());
        if (!length) {
            return std::nullopt;
        }
        return bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(*length));
    }

private:
    std::unique_ptr<cipher_state> state_;
    std::unique_ptr<cbc_transform> cbc_;
};

#if !defined(_WIN32)
// While alive, files this process and its children write are capped at `limit` bytes,
// and a write past the cap fails with EFBIG instead of raising SIGXFSZ (an ignored
// signal stays ignored across exec, so the child sees the same).
class file_size_cap {
public:
    explicit file_size_cap(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit capped = saved_;
        capped.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &capped);
    }
    ~file_size_cap() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, saved_handler_);
    }
    file_size_cap(const file_size_cap&) = delete;
    file_size_cap& operator=(const file_size_cap&) = delete;

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = SIG_DFL;
};
#endif  // a file size limit is POSIX's (RLIMIT_FSIZE); Windows has none

// One way a command can fail: the files it starts with, the line it prints after its
// prompt, the names left in its directory, and what else must hold afterwards.
struct failure_case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const scratch_dir&)> setup;
    std::string message;
    std::vector<std::string> files_after;
    std::function<void(const scratch_dir&)> check = [](const scratch_dir&) {};
};

// Runs every case in a directory that `prepare` fills first; the run must print the
// command's banner and the case's one line, end with status 1 and leave the case's
// files; then the case's own check and `after`, which holds for every case, must hold.
template <std::size_t n>
void expect_failures(const failure_case (&cases)[n], const std::function<void(const scratch_dir&)>& prepare,
                     const std::function<void(const scratch_dir&, const char* what)>& after) {
    for (const failure_case& c : cases) {
        scratch_dir dir;
        prepare(dir);
        c.setup(dir);
        const run_result r = run_quorvan(c.args, dir.path(), full_key_line);
        const std::string banner = c.args[0] == "-c" ? encrypt_banner(c.args[1]) : decrypt_banner(c.args[1]);
        expect_run(r, banner + c.message, 1, c.what);
        EXPECT_EQ(list_dir(dir.path()), c.files_after) << c.what;
        c.check(dir);
        after(dir, c.what);
    }
}

}  // namespace quorvan::testing
