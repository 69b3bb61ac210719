#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/iv_state.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "posix/files.h"

namespace quorvan {

int encrypt_file(const command_args& args, const console& io, cipher_state& state) {
    // The state advances before anything else, so even a failing run never hands its IV
    // to a later one.
    block chain{};
    if (const auto failure = next_iv(state, chain)) {
        return fail(io, failure->what == state_file_failure::cannot_read
                            ? messages::cant_be_read(failure->name)
                            : messages::cant_be_written(failure->name));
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

    // The file is the IV, written above, then what the layout gives.
    const keyed_cipher cipher(state, std::span<const std::uint8_t, key_size>(key.data(), key_size));
    wiper.wipe();
    layout_encryptor encryptor(*cipher.cbc, chain);

    const pipeline_sink sinks[] = {{&*output}};
    const pipeline_result streamed = run_pipeline(
        *input, sinks, [&encryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return encryptor.update(in, size, out);
        });
    if (auto failed = transfer_failure(io, streamed.status, input_name, output_name)) {
        return *failed;
    }
    block final_block{};
    encryptor.finish(final_block.data());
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
