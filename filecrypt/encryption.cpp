/*
 * Encrypts one input into one output in a single forward pass: IV first, then the pipeline's
 * blocks, then the final block. Each failing step returns at once with an outcome that names the
 * file concerned, and since commit() comes last, such a return leaves the output uncommitted.
 */
#include "filecrypt/encryption.h"

#include "filecrypt/chunk_pipeline.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "platform/secure_zero.h"

namespace quorvan {

command_outcome run_encryption(const block& iv, std::span<std::uint8_t, key_length> key,
                               const std::string& input_name, const std::string& output_name) {
    std::optional<input_file> input = input_file::open(input_name);
    if (!input) {
        return {command_outcome::end::input_missing};
    }
    output_or_refusal opened = open_output(output_name, *input, input_as_output::refused);
    if (!opened.file) {
        return refused_outcome(command_role::output, opened);
    }
    output_file& output = *opened.file;

    // The file is the IV, then what the layout gives, then the final block.
    if (!output.write_all(iv.data(), iv.size())) {
        return write_failed_outcome(command_role::output);
    }
    keyed_cipher cipher(key);
    // The span refers to the caller's own bytes, so this wipes the caller's key; it has to follow
    // the cipher's construction, which still reads them.
    secure_zero(key.data(), key.size());
    layout_encryptor encryptor(cipher.cbc(), iv);
    const pipeline_sink sinks[] = {{&output}};
    const pipeline_result streamed = run_pipeline(
        *input, sinks, [&encryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return encryptor.update(in, size, out);
        });
    if (auto failed = transfer_outcome(streamed.status, command_role::input, command_role::output)) {
        return *failed;
    }
    // The encryptor carries its state from one update() to the next, so finish() must wait until
    // the whole input has passed through.
    block final_block{};
    encryptor.finish(final_block.data());
    if (!output.write_all(final_block.data(), final_block.size())) {
        return write_failed_outcome(command_role::output);
    }
    input->close();
    if (!output.commit()) {
        return write_failed_outcome(command_role::output);
    }
    return {};
}

}  // namespace quorvan
