// A cipher set up for one key, with the fastest CBC evaluation of its tables: what the
// layout objects run on.  Internal to this program; the public header offers the same
// through file_encryptor and file_decryptor.
//
// Key setup runs in a state of this object's own, in secret memory, which lives only as
// long as the construction: the CBC takes its copy of the tables from it (make_cbc), into
// secret memory of its own, and the state is zeroed at once.  The CBC's copy is zeroed
// when this object goes.
#pragma once

#include <memory>
#include <span>

#include "cipher/cbc.h"
#include "cipher/cipher_state.h"
#include "cipher/key_setup.h"

namespace quorvan {

class keyed_cipher {
public:
    // `threads`: at most this many decryption threads, the caller included; 0 for one per
    // usable core.  `policy`, if any, offers each call's decryption its share of them
    // (cipher/worker_pool.h), and outlives this object.
    explicit keyed_cipher(std::span<const std::uint8_t, key_length> key, unsigned threads = 0,
                          pool_policy* policy = nullptr) {
        const secret_cipher_state state;
        key_setup(*state, key.data());
        cbc_options options;
        options.threads = threads;
        options.policy = policy;
        cbc_ = make_cbc(*state, options);
    }
    keyed_cipher(const keyed_cipher&) = delete;
    keyed_cipher& operator=(const keyed_cipher&) = delete;

    cbc_transform& cbc() { return *cbc_; }

private:
    std::unique_ptr<cbc_transform> cbc_;
};

}  // namespace quorvan
