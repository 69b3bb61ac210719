// A cipher state set up for one key, with the fastest CBC evaluation of its tables:
// what the layout objects run on.  Internal to this program; the public header offers
// the same through file_encryptor and file_decryptor.
//
// The state is either owned (on the heap, so that the references the layout objects keep
// survive moves of the owner) or a caller's, which must outlive this object and serve
// nothing else meanwhile.  Either way the tables are key material and are zeroed when
// this object goes.
#pragma once

#include <memory>
#include <span>

#include "cipher/cbc.h"
#include "cipher/cipher_state.h"
#include "cipher/key_setup.h"
#include "platform/secure_zero.h"

namespace quorvan {

struct keyed_cipher {
    std::unique_ptr<cipher_state> owned;
    cipher_state& state;
    std::unique_ptr<cbc_transform> cbc;

    explicit keyed_cipher(std::span<const std::uint8_t, key_length> key)
        : owned(std::make_unique<cipher_state>()), state(*owned) {
        set_up(key, 0);
    }
    // `threads`: at most this many decryption threads, the caller included; 0 for one per
    // usable core.
    keyed_cipher(cipher_state& workspace, std::span<const std::uint8_t, key_length> key, unsigned threads = 0)
        : state(workspace) {
        set_up(key, threads);
    }
    ~keyed_cipher() {
        cbc.reset();
        secure_zero(&state, sizeof state);
    }
    keyed_cipher(const keyed_cipher&) = delete;
    keyed_cipher& operator=(const keyed_cipher&) = delete;

private:
    void set_up(std::span<const std::uint8_t, key_length> key, unsigned threads) {
        key_setup(state, key.data());
        cbc_options options;
        options.threads = threads;
        cbc = make_cbc(state, options);
    }
};

}  // namespace quorvan
