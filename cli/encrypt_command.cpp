/*
 * Takes an encryption through steps that can each end it with an exit status: advancing the IV
 * state, reading the key, then run_encryption, which starts from the IV left in chain.
 */
#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/encryption.h"
#include "filecrypt/iv_state.h"

namespace quorvan {
namespace {

// Only cannot_read gets the read message; any other kind is reported as a write failure of the
// named state file.
int state_failure(const console& io, const state_file_failure& failure) {
    return fail(io, failure.what == state_file_failure::cannot_read
                        ? messages::cant_be_read(failure.name)
                        : messages::cant_be_written(failure.name));
}

}  // namespace

int encrypt_file(const command_args& args, const console& io) {
    // The state advances before anything else, so even a failing run never hands its IV
    // to a later one.
    block chain{};
    if (const auto failure = next_iv(chain)) {
        return state_failure(io, *failure);
    }
    print_title(io, messages::encrypt_title, args.input);

    const secret_key_buffer key;
    key_wiper wiper(*key);
    // Two different entries on a terminal end the run here, with the IV already spent.
    if (auto failed = key_failure(io, read_key(io, *key, key_confirmation::confirm_on_terminal))) {
        return *failed;
    }
    const command_names names{args.input, args.output.value_or(default_encrypt_output)};
    return report(io,
                  run_encryption(chain, key_of(*key), std::string(names.input), std::string(names.output)),
                  names, messages::encryption_done);
}

}  // namespace quorvan
