// key_setup with a chosen evaluation of its transform, feistel_fixed.
//
// key_setup (key_setup.h) runs the fastest path; these keep the others reachable, above
// all the reference, against which the fast schedule is tested.  Every variant leaves
// the same sbox, nibble_keyed, byte_perm and block_out.  The fast paths leave the stage
// rows and round_out as scratch: nothing reads them before the next transform
// overwrites them.
#pragma once

#include <cstdint>

#include "cipher/cipher_state.h"
#include "cipher/paths.h"

namespace quorvan {

// Every round through the reference feistel_fixed.
void key_setup_reference(cipher_state& state, const std::uint8_t* key);

// Every round through `path`, which must run here (path_runs_here).
void key_setup_on_path(cipher_state& state, const std::uint8_t* key, cipher_path path);

}  // namespace quorvan
