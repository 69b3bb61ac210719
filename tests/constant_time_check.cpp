// The constant-time check, run under valgrind memcheck by the test constant_time.
//
// Memcheck reports every conditional jump and every memory address that depends on
// undefined bytes.  Marking the key, the key tables and the data undefined therefore
// makes it report each branch and each address that follows a secret: on every path this
// build carries and this processor runs, CBC encryption, CBC decryption and the IV
// derivation must give none.  Key setup's own known places (its draw count follows the
// key, as the file format requires) are named in constant_time.supp; any other place in
// it counts like one in the data path.
//
// The check proves itself: a secret-indexed load and a secret branch must each be
// reported, and every output must still be undefined in all its bits before it is
// declassified, so that a harness that lost the marking on the way cannot pass.
#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cipher/cbc.h"
#include "cipher/cipher_state.h"
#include "cipher/key_setup.h"
#include "cipher/key_setup_paths.h"
#include "cipher/paths.h"
#include "filecrypt/iv_state.h"

namespace {

using quorvan::block;
using quorvan::block_length;
using quorvan::cipher_path;

// Blocks per buffer: a whole group of eight on every path, then a pair and one more, so
// that the odd ends run too.
constexpr std::size_t data_blocks = 11;

void mark_secret(const void* data, std::size_t size) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(data, size);
}

void declassify(const void* data, std::size_t size) {
    (void)VALGRIND_MAKE_MEM_DEFINED(data, size);
}

// How many of the bytes at `data` have one of the bits `meaningful` defined to memcheck;
// all of them when it cannot tell.
std::size_t bytes_not_secret(const void* data, std::size_t size, unsigned char meaningful) {
    std::vector<unsigned char> vbits(size);
    if (VALGRIND_GET_VBITS(data, vbits.data(), size) != 1) {
        return size;
    }
    std::size_t count = 0;
    for (const unsigned char v : vbits) {
        count += (v & meaningful) != meaningful ? 1 : 0;
    }
    return count;
}

unsigned long errors_so_far() {
    return VALGRIND_COUNT_ERRORS;
}

// Deliberate leaks, which memcheck must report.  noinline and volatile: the compiler may
// neither fold them away nor turn the branch into arithmetic.
[[gnu::noinline]] unsigned secret_indexed_load(const volatile std::uint8_t* table,
                                               const std::uint8_t* secret) {
    return table[*secret];
}

[[gnu::noinline]] unsigned secret_branch(const std::uint8_t* secret) {
    volatile unsigned taken = 0;
    if (*secret > 127) {
        taken = 1;
    }
    return taken;
}

class check {
public:
    // Runs `step` and reports how many errors memcheck found in it.
    template <typename Step>
    unsigned long errors_in(Step step) {
        const unsigned long before = errors_so_far();
        step();
        return errors_so_far() - before;
    }

    // A step of the cipher: no secret-dependent branch or address at all.
    template <typename Step>
    void expect_none(const char* path, const char* what, Step step) {
        const unsigned long found = errors_in(step);
        std::printf("%s: %s: %lu secret-dependent branches or addresses\n", path, what, found);
        if (found != 0) {
            fail();
        }
    }

    // A control: the leak must be seen.
    template <typename Step>
    void expect_some(const char* what, Step step) {
        const unsigned long found = errors_in(step);
        control_errors_ += found;
        std::printf("control, %s: %lu reported (must be at least 1)\n", what, found);
        if (found == 0) {
            fail();
        }
    }

    // An output must still be secret in every bit that it can vary in (all eight but for
    // nibble_keyed, whose entries are below 16); then it is made usable again.
    void expect_secret(const char* path, const char* what, const void* data, std::size_t size,
                       unsigned char meaningful = 0xFF) {
        const std::size_t clear = bytes_not_secret(data, size, meaningful);
        if (clear != 0) {
            std::printf("%s: %s: %zu of %zu bytes are no longer marked secret\n", path, what, clear, size);
            fail();
        }
        declassify(data, size);
    }

    void expect(bool holds, const char* path, const char* what) {
        if (!holds) {
            std::printf("%s: %s does not hold\n", path, what);
            fail();
        }
    }

    // Every error memcheck reported came from a control.
    int status() {
        const unsigned long total = errors_so_far();
        if (total != control_errors_) {
            std::printf("%lu errors outside the controls\n", total - control_errors_);
            fail();
        }
        std::printf(failed_ ? "constant-time check FAILED\n" : "constant-time check passed\n");
        return failed_ ? 1 : 0;
    }

private:
    void fail() { failed_ = true; }

    unsigned long control_errors_ = 0;
    bool failed_ = false;
};

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 167 + seed * 29 + (i >> 3));
    }
    return bytes;
}

void controls(check& c) {
    std::uint8_t table[256] = {};
    std::uint8_t secret = 200;
    mark_secret(&secret, sizeof secret);
    c.expect_some("a secret-indexed load", [&] { (void)secret_indexed_load(table, &secret); });
    c.expect_some("a secret branch", [&] { (void)secret_branch(&secret); });
}

void mark_key_tables(const quorvan::cipher_state& state) {
    mark_secret(state.sbox.data(), state.sbox.size());
    mark_secret(state.nibble_keyed.data(), sizeof state.nibble_keyed);
    mark_secret(state.byte_perm.data(), state.byte_perm.size());
}

void check_path(check& c, cipher_path path) {
    const char* name = quorvan::path_name(path);
    quorvan::cipher_state state{};

    std::vector<std::uint8_t> key = pattern(quorvan::key_length, 1);
    mark_secret(key.data(), key.size());
    c.expect_none(name, "key setup, past its known places",
                  [&] { quorvan::key_setup_on_path(state, key.data(), path); });
    c.expect_secret(name, "sbox", state.sbox.data(), state.sbox.size());
    c.expect_secret(name, "nibble_keyed", state.nibble_keyed.data(), sizeof state.nibble_keyed, 0x0F);
    c.expect_secret(name, "byte_perm", state.byte_perm.data(), state.byte_perm.size());

    const std::vector<std::uint8_t> plain = pattern(data_blocks * block_length, 2);
    std::vector<std::uint8_t> data = plain;
    const std::vector<std::uint8_t> iv = pattern(block_length, 3);
    // One CBC call in place over `data` from the chaining value iv, all of it secret.
    const auto cbc_step = [&](const char* what, const char* output, auto call) {
        block chain{};
        std::memcpy(chain.data(), iv.data(), block_length);
        mark_key_tables(state);
        mark_secret(data.data(), data.size());
        mark_secret(chain.data(), chain.size());
        c.expect_none(name, what, [&] { call(*quorvan::make_cbc(state, {path, 1}), chain); });
        c.expect_secret(name, output, data.data(), data.size());
        c.expect_secret(name, "the chaining value", chain.data(), chain.size());
    };
    cbc_step("CBC encryption", "the ciphertext", [&](quorvan::cbc_transform& cbc, block& chain) {
        cbc.encrypt(chain, data.data(), data.data(), data_blocks);
    });
    cbc_step("CBC decryption", "the plaintext", [&](quorvan::cbc_transform& cbc, block& chain) {
        cbc.decrypt(chain, data.data(), data.data(), data_blocks);
    });
    c.expect(data == plain, name, "decryption gives the plaintext back");

    block previous{};
    std::memcpy(previous.data(), iv.data(), block_length);
    quorvan::counter_bytes counter = {0, 0, 0, 0, 0, 0, 1, 7};
    mark_secret(previous.data(), previous.size());
    mark_secret(counter.data(), counter.size());
    block next{};
    c.expect_none(name, "the IV derivation, past key setup's known places",
                  [&] { next = quorvan::derive_iv(previous, counter, path); });
    c.expect_secret(name, "the derived IV", next.data(), next.size());
}

}  // namespace

int main() {
    if (RUNNING_ON_VALGRIND == 0) {
        std::printf(
            "this check means something only under valgrind memcheck (the test constant_time runs it so)\n");
        return 1;
    }
    check c;
    controls(c);
    for (const cipher_path path : quorvan::compiled_paths()) {
        if (quorvan::path_runs_here(path)) {
            check_path(c, path);
        } else {
            std::printf("%s: not run, this processor lacks it\n", quorvan::path_name(path));
        }
    }
    return c.status();
}
