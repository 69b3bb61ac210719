// Cipher-block chaining over whole 32-byte blocks, with feistel_keyed at the data stage
// count as the block transform.  Because feistel_keyed is its own inverse, encryption and
// decryption use the same transform T:
//   encrypt: C[i] = T(P[i] ^ C[i-1]),   decrypt: P[i] = T(C[i]) ^ C[i-1],
// where C[-1] is the chaining value passed in.  Both calls leave the last ciphertext
// block in `chain`, so a long stream may be processed in pieces of any number of blocks.
// `in` and `out` are either the same buffer or do not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "cipher/cipher_state.h"
#include "cipher/paths.h"
#include "cipher/worker_pool.h"

namespace quorvan {

class cbc_transform {
public:
    virtual ~cbc_transform() = default;
    virtual void encrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) = 0;
    virtual void decrypt(block& chain, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) = 0;
};

// The plain evaluation through feistel_keyed on `state`, which it uses as its work area
// and reads live: it follows whatever key the state holds at each call.
std::unique_ptr<cbc_transform> make_reference_cbc(cipher_state& state);

// The fastest evaluation this processor supports, for the key tables that `state` holds
// now (make it after key_setup; a later key_setup needs a new one).  Byte for byte the
// same results as make_reference_cbc.  It never touches `state` again.  Decryption of
// large buffers is spread over up to one thread per core this process may use, as many
// as a stream of calls is offered (cipher/worker_pool.h), on helper threads the object starts
// when a call first has work for them and keeps; encryption is one chain and one thread.  Where threads
// cannot be started, decryption runs on those it has, down to the calling thread alone, with the same
// results.
std::unique_ptr<cbc_transform> make_cbc(const cipher_state& state);

struct cbc_options {
    cipher_path path = fastest_path();  // must run here (path_runs_here)
    unsigned threads = 0;               // decryption threads, the caller included; 0: one per usable core
    // Asked before each decryption thread starts; false refuses it, as a process at its
    // thread limit would.  Empty: every start is tried.
    std::function<bool()> may_start_thread = nullptr;
    // How many of them each call's work is offered (worker_pool.h), outliving the
    // object; null: all of them, sleeping between calls.
    pool_policy* policy = nullptr;
};
// As make_cbc, with a chosen path and thread count (for tests and measurements).
std::unique_ptr<cbc_transform> make_cbc(const cipher_state& state, const cbc_options& options);

}  // namespace quorvan
