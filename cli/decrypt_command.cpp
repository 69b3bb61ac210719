#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/pool_policy.h"
#include "filecrypt/tail_check.h"
#include "filecrypt/thread_budget.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "platform/files.h"

namespace quorvan {
namespace {

// Where the plaintext goes: the named output, or, when that is the encrypted file itself,
// its replacement, so that a failure leaves the encrypted file as it was.
command_file open_plaintext_output(const std::string& name, const input_file& input,
                                   const output_file& temp) {
    return open_output(name, input, input_as_output::replaced, &temp);
}

// temp.bin again, for reading, once its content is complete; nullopt when the name no
// longer leads to it.
std::optional<input_file> reopen(const output_file& temp) {
    std::optional<input_file> stream = input_file::open(temp_file_name);
    if (stream && stream->identity() != temp.identity()) {
        return std::nullopt;
    }
    return stream;
}

// Writes the plaintext, the first `length` bytes of the committed temp.bin, to the output
// from its start, opening the output first if it is not open yet; the failure status
// after its error line, or nullopt.
std::optional<int> output_from_temp(const console& io, command_file& output, const std::string& output_name,
                                    const input_file& input, const output_file& temp, std::uint64_t length) {
    if (!output.file) {
        output = open_plaintext_output(output_name, input, temp);
        if (!output.file) {
            return fail(io, output_refusal(output));
        }
    }
    if (output.file->is_regular() && !output.file->rewind()) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::optional<input_file> stream = reopen(temp);
    if (!stream) {
        return fail(io, messages::temp_missing);
    }
    return transfer_failure(io, copy_bytes(*stream, *output.file, length), temp_file_name, output_name);
}

// The one choice of where the output is written.  A sound file whose length is known
// from its end has it written beside temp.bin in the same pass, when it can be had now
// and is regular: only a regular file can be written again from its start, should a
// write there fail (that stops only the output, which is then made from temp.bin).  Any
// other output is left alone until the whole stream is in temp.bin, and reported then.
// Opens `output` when the length is known; the length written beside temp.bin, or
// nullopt.
std::optional<std::uint64_t> plan_beside(command_file& output, const std::string& output_name,
                                         input_file& input, const output_file& temp, cbc_transform& cbc) {
    const tail_check tail = check_tail(input, cbc);
    if (!tail.known || !tail.length) {
        return std::nullopt;
    }
    output = open_plaintext_output(output_name, input, temp);
    if (!output.file || !output.file->is_regular()) {
        return std::nullopt;
    }
    return tail.length;
}

}  // namespace

int decrypt_file(const command_args& args, const console& io) {
    print_title(io, messages::decrypt_title, args.input);
    key_buffer key{};
    key_wiper wiper(key);
    if (auto failed = key_failure(io, read_key(io, key))) {
        return *failed;
    }

    const std::string input_name(args.input);
    auto input = input_file::open(input_name);
    if (!input) {
        return fail(io, messages::input_missing);
    }
    // Held locked until the plaintext is out of it: concurrent decryptions in this
    // directory take turns instead of overwriting each other's decrypted stream.
    command_file opened_temp = open_temp(*input);
    if (!opened_temp.file) {
        return fail(io, opened_temp.refusal == file_refusal::is_input ? messages::input_is_temp
                                                                      : messages::temp_not_created);
    }
    output_file& temp = *opened_temp.file;

    // Decryption threads beside the pipeline's helpers for temp.bin and the output, as
    // many as the run's waits show it needs.
    caller_waits waits;
    stream_pool_policy policy(waits, transform_threads(2));
    const keyed_cipher cipher(key_of(key), 0, &policy);
    wiper.wipe();
    layout_decryptor decryptor(cipher.cbc());

    const std::string output_name(args.output.value_or(default_decrypt_output));
    command_file output;
    const std::optional<std::uint64_t> beside = plan_beside(output, output_name, *input, temp, cipher.cbc());
    std::vector<pipeline_sink> sinks = {{&temp}};
    if (beside) {
        sinks.push_back({&*output.file, *beside, false});
    }
    const pipeline_result streamed = run_pipeline(
        *input, sinks,
        [&decryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return decryptor.update(in, size, out);
        },
        pipeline_threads::chosen, &waits);
    if (auto failed = transfer_failure(io, streamed.status, input_name, temp_file_name)) {
        return *failed;
    }
    input->close();
    if (!temp.commit()) {
        return fail(io, messages::cant_be_written(temp_file_name));
    }
    const std::optional<std::uint64_t> length = decryptor.plaintext_size();
    if (!length) {
        return fail(io, messages::damaged);
    }

    // The output is made from temp.bin when it was not written beside it, or when the
    // input changed while it was read and its stream is not what its end foretold.
    const bool written_beside = beside && streamed.dropped == 0 && length == beside;
    if (!written_beside) {
        if (auto failed = output_from_temp(io, output, output_name, *input, temp, *length)) {
            return *failed;
        }
    }
    if (!output.file->commit()) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs(messages::decryption_done, io.out);
    return 0;
}

}  // namespace quorvan
