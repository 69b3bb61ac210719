#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/iv_state.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "platform/files.h"

namespace quorvan {
namespace {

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
    if (auto failed = key_failure(io, read_key(io, *key, key_confirmation::confirm_on_terminal))) {
        return *failed;
    }

    const std::string input_name(args.input);
    auto input = input_file::open(input_name);
    if (!input) {
        return fail(io, messages::input_missing);
    }
    const std::string output_name(args.output.value_or(default_encrypt_output));
    output_or_refusal opened = open_output(output_name, *input, input_as_output::refused);
    if (!opened.file) {
        return fail(io, output_refusal(opened));
    }
    output_file& output = *opened.file;

    // The file is the IV, then what the layout gives, then the final block.
    if (!output.write_all(chain.data(), chain.size())) {
        return fail(io, messages::cant_be_written(output_name));
    }
    const keyed_cipher cipher(key_of(*key));
    wiper.wipe();
    layout_encryptor encryptor(cipher.cbc(), chain);
    const pipeline_sink sinks[] = {{&output}};
    const pipeline_result streamed = run_pipeline(
        *input, sinks, [&encryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return encryptor.update(in, size, out);
        });
    if (auto failed = transfer_failure(io, streamed.status, input_name, output_name)) {
        return *failed;
    }
    block final_block{};
    encryptor.finish(final_block.data());
    if (!output.write_all(final_block.data(), final_block.size())) {
        return fail(io, messages::cant_be_written(output_name));
    }
    input->close();
    if (!output.commit()) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs(messages::encryption_done, io.out);
    return 0;
}

}  // namespace quorvan
