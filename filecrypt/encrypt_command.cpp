/*
 * Writes the IV, the encrypted data and one final block to the output. The IV comes from next_iv,
 * which records it in the state files before the key is even asked for; the data then streams
 * through run_pipeline in chunks handed to the encryptor. Once the output is truncated, a return
 * before commit() makes its destructor remove the partial file.
 */
#include <string>

#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/command_support.h"
#include "filecrypt/commands.h"
#include "filecrypt/file_io.h"
#include "filecrypt/iv_state.h"
#include "filecrypt/messages.h"
#include "quorvan/quorvan.h"

namespace quorvan {

int encrypt_file(const command_args& args, const console& io, cipher_state& state) {
    // The state advances before anything else, so even a failing run never hands its IV
    // to a later one.
    block chain{};
    // Deriving the IV leaves `state` set up for the IV's own key, so this must come before the
    // encryptor is built on the same `state` with the user's key.
    if (auto failure = next_iv(state, chain)) {
        return fail(io, *failure);
    }
    print_title(io, "Encrypt", args.input);

    key_buffer key{};
    key_wiper wiper(key);
    if (read_key(io, key, key_confirmation::confirm_on_terminal) == key_entry_result::mismatch) {
        return fail(io, "Error keys don't match\n");
    }

    const std::string input_name(args.input);
    auto input = input_file::open(input_name);
    if (!input) {
        return fail(io, messages::input_missing);
    }
    const std::string output_name(args.output.value_or(default_encrypt_output));
    auto output = output_file::open(output_name, output_access::write_only);
    if (!output) {
        return fail(io, messages::output_not_created);
    }
    if (output->identity() == input->identity()) {
        output->release();
        return fail(io, "Error output file is the input file\n");
    }
    if (!output->truncate()) {
        return fail(io, messages::output_not_created);
    }
    if (!output->write_all(chain.data(), chain.size())) {
        return fail(io, messages::cant_be_written(output_name));
    }

    // The file is the IV, written above, then what the encryptor gives.
    file_encryptor encryptor(state, key_view(key.data(), key_length), chain);
    // The constructor above takes the key through a view of this buffer, so wiping any earlier
    // would hand it cleared bytes.
    wiper.wipe();

    // The callback below promises the encryptor `size` plus the pipeline's slack as room; this
    // keeps that at least as large as the slack the encryptor asks for.
    static_assert(pipeline_output_slack >= output_slack);
    const pipeline_status streamed = run_pipeline(
        *input, *output, [&encryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return encryptor.update({in, size}, {out, size + pipeline_output_slack});
        });
    if (auto failed = transfer_failure(io, streamed, input_name, output_name)) {
        return *failed;
    }
    block final_block{};
    encryptor.finish(final_block);
    // Written unconditionally, so even an empty input gives an IV and a final block.
    if (!output->write_all(final_block.data(), final_block.size())) {
        return fail(io, messages::cant_be_written(output_name));
    }
    input->close();
    if (!output->commit()) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs("\nEncryption done !\n", io.out);
    return 0;
}

}  // namespace quorvan
