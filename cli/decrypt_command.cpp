/*
 * Asks for the key once, runs the decryption and turns its result into the exit status; a key
 * failure returns before run_decryption is called.
 */
#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/decryption.h"

namespace quorvan {

int decrypt_file(const command_args& args, const console& io) {
    print_title(io, messages::decrypt_title, args.input);
    const secret_key_buffer key;
    // Declared after the buffer it is given, so it is destroyed first, on the early return too.
    key_wiper wiper(*key);
    if (auto failed = key_failure(io, read_key(io, *key))) {
        return *failed;
    }
    const command_names names{args.input, args.output.value_or(default_decrypt_output)};
    return report(io, run_decryption(key_of(*key), std::string(names.input), std::string(names.output)),
                  names, messages::decryption_done);
}

}  // namespace quorvan
