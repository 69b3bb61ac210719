#include <string>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/decryption_plan.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "platform/files.h"

namespace quorvan {
namespace {

// The error line of an output that could not be made complete, and the failure status.
int output_failed(const console& io, const output_failure& failure, const output_or_refusal& output,
                  const std::string& output_name) {
    switch (failure.what) {
        case output_failure::step::refused:
            return fail(io, output_refusal(output));
        case output_failure::step::rewind:
            break;
        case output_failure::step::temp_gone:
            return fail(io, messages::temp_missing);
        case output_failure::step::copy:
            return transfer_failure(io, failure.copy, temp_file_name, output_name).value_or(1);
    }
    return fail(io, messages::cant_be_written(output_name));
}

}  // namespace

int decrypt_file(const command_args& args, const console& io) {
    print_title(io, messages::decrypt_title, args.input);
    const secret_key_buffer key;
    key_wiper wiper(*key);
    if (auto failed = key_failure(io, read_key(io, *key))) {
        return *failed;
    }

    const std::string input_name(args.input);
    auto input = input_file::open(input_name);
    if (!input) {
        return fail(io, messages::input_missing);
    }
    // Held locked until the plaintext is out of it: concurrent decryptions in this
    // directory take turns instead of overwriting each other's decrypted stream.
    output_or_refusal opened_temp = open_temp(*input);
    if (!opened_temp.file) {
        return fail(io, opened_temp.refusal == file_refusal::is_input ? messages::input_is_temp
                                                                      : messages::temp_not_created);
    }
    output_file& temp = *opened_temp.file;

    const std::string output_name(args.output.value_or(default_decrypt_output));
    decryption_plan plan(*input, temp, output_name);
    const keyed_cipher cipher(key_of(*key), plan.cores(), &plan.thread_policy());
    wiper.wipe();
    layout_decryptor decryptor(cipher.cbc());
    plan.choose(cipher.cbc());
    const pipeline_result streamed =
        plan.stream([&decryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return decryptor.update(in, size, out);
        });
    if (auto failed = transfer_failure(io, streamed.status, input_name, temp_file_name)) {
        return *failed;
    }
    input->close();
    if (!temp.commit()) {
        return fail(io, messages::cant_be_written(temp_file_name));
    }
    const std::optional<std::uint64_t> plaintext_size = decryptor.plaintext_size();
    if (!plaintext_size) {
        return fail(io, messages::damaged);
    }

    if (const auto failed = plan.complete_output(*plaintext_size)) {
        return output_failed(io, *failed, plan.output(), output_name);
    }
    if (!plan.output().file->commit()) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs(messages::decryption_done, io.out);
    return 0;
}

}  // namespace quorvan
