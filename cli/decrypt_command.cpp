#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/tail_check.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "posix/descriptors.h"
#include "posix/files.h"
#include "posix/locked_file.h"

namespace quorvan {
namespace {

// Where the plaintext goes: the named output, or, when that is the encrypted file itself,
// a new file beside it that takes its place once complete, so that a failure leaves the
// encrypted file as it was.
struct plaintext_output {
    std::optional<output_file> file;
    std::string replaces;  // the path the file takes at commit; empty: it is the output
    std::string refusal;   // the error line when there is no file
};

plaintext_output open_plaintext_output(const std::string& name, const input_file& input,
                                       const output_file& temp) {
    if (auto refusal = state_file_refusal(name)) {
        return {std::nullopt, {}, *refusal};
    }
    std::optional<output_file> output = output_file::open(name);
    if (!output) {
        return {std::nullopt, {}, messages::output_not_created};
    }
    if (output->identity() == temp.identity()) {
        output->release();
        return {std::nullopt, {}, messages::output_is_temp};
    }
    if (output->identity() != input.identity() || !output->is_regular()) {
        output->claim();
        return {std::move(output), {}, {}};
    }
    struct stat st {};
    const mode_t mode = fstat(output->fd(), &st) == 0 ? st.st_mode : 0666;
    output->release();
    // Replacing the file keeps the links that lead to it pointing at the new content.
    std::string target = descriptors::resolved_path(name);
    std::optional<output_file> beside = output_file::create_beside(target, mode);
    if (!beside) {
        return {std::nullopt, {}, messages::output_not_created};
    }
    return {std::move(beside), std::move(target), {}};
}

bool commit(plaintext_output& output) {
    return output.replaces.empty() ? output.file->commit() : output.file->commit_replacing(output.replaces);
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
std::optional<int> output_from_temp(const console& io, plaintext_output& output,
                                    const std::string& output_name, const input_file& input,
                                    const output_file& temp, std::uint64_t length) {
    if (!output.file) {
        output = open_plaintext_output(output_name, input, temp);
        if (!output.file) {
            return fail(io, output.refusal);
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

}  // namespace

int decrypt_file(const command_args& args, const console& io, cipher_state& state) {
    print_title(io, messages::decrypt_title, args.input);
    key_buffer key{};
    key_wiper wiper(key);
    read_key(io, key);

    const std::string input_name(args.input);
    auto input = input_file::open(input_name);
    if (!input) {
        return fail(io, messages::input_missing);
    }
    // Held locked until the plaintext is out of it: concurrent decryptions in this
    // directory take turns instead of overwriting each other's decrypted stream.
    shared_open_result shared = locked_file::open(temp_file_name, shared_kind::plaintext);
    if (!shared.file) {
        return fail(io, messages::temp_not_created);
    }
    output_file temp = std::move(*shared.file).into_output(temp_file_name);
    if (temp.identity() == input->identity()) {
        temp.release();
        return fail(io, messages::input_is_temp);
    }
    temp.claim();

    const keyed_cipher cipher(state, key_of(key));
    wiper.wipe();
    layout_decryptor decryptor(*cipher.cbc);

    // A sound file whose length is known from its end has its output written beside
    // temp.bin in the same pass.  Any other leaves the output alone until the whole stream
    // is in temp.bin, and so does an output that cannot be had now: it is reported then.
    const std::string output_name(args.output.value_or(default_decrypt_output));
    const tail_check tail = check_tail(*input, *cipher.cbc);
    plaintext_output output;
    if (tail.known && tail.length) {
        output = open_plaintext_output(output_name, *input, temp);
    }
    // Only a regular output can be written again from its start, so only such an output
    // is written beside temp.bin; a write failure there stops only the output, which is
    // then made from temp.bin.
    std::vector<pipeline_sink> sinks = {{&temp}};
    if (output.file && output.file->is_regular()) {
        sinks.push_back({&*output.file, *tail.length, false});
    }
    const pipeline_result streamed = run_pipeline(
        *input, sinks, [&decryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return decryptor.update(in, size, out);
        });
    if (auto failed = transfer_failure(io, streamed.status, input_name, temp_file_name)) {
        return *failed;
    }
    const bool written_beside = sinks.size() > 1 && streamed.dropped == 0;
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
    if (!written_beside || length != tail.length) {
        if (auto failed = output_from_temp(io, output, output_name, *input, temp, *length)) {
            return *failed;
        }
    }
    if (!commit(output)) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs(messages::decryption_done, io.out);
    return 0;
}

}  // namespace quorvan
