#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command_support.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "filecrypt/chunk_pipeline.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "posix/files.h"

namespace quorvan {
namespace {

constexpr const char* damaged_message = "Error wrong key or damaged file\n";

// The file a name leads to, through any symbolic links, so that replacing it keeps the
// links pointing at the new content.
std::string replaced_path(const std::string& name) {
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) {
        return name;
    }
    std::string path(resolved);
    std::free(resolved);
    return path;
}

// A new file beside `target`, with the permissions of `existing`, to replace it.
std::optional<output_file> replacement_for(output_file existing, const std::string& target) {
    struct stat st {};
    const mode_t mode = fstat(existing.fd(), &st) == 0 ? st.st_mode : 0666;
    existing.release();
    return output_file::create_beside(target, mode);
}

}  // namespace

int decrypt_file(const command_args& args, const console& io, cipher_state& state) {
    print_title(io, "Decrypt", args.input);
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
    auto temp = output_file::open_locked(temp_file_name);
    if (!temp) {
        return fail(io, "Error file temp.bin can't be create\n");
    }
    if (temp->identity() == input->identity()) {
        temp->release();
        return fail(io, "Error input file is temp.bin\n");
    }
    if (!temp->truncate()) {
        return fail(io, "Error file temp.bin can't be create\n");
    }

    const keyed_cipher cipher(state, std::span<const std::uint8_t, key_size>(key.data(), key_size));
    wiper.wipe();
    layout_decryptor decryptor(*cipher.cbc);
    // An output that does not exist yet is written beside temp.bin, so that the two
    // writes overlap, and cut to the plaintext length at the end.  One that exists is
    // left alone until the decrypted stream is known to be sound; so is this one, in
    // effect: every failure before the end removes it.
    const std::string output_name(args.output.value_or(default_decrypt_output));
    std::optional<output_file> early_output = output_file::create_new(output_name);
    std::vector<pipeline_sink> sinks = {{&*temp}};
    if (early_output) {
        sinks.push_back({&*early_output});
    }
    const pipeline_result streamed = run_pipeline(
        *input, sinks, [&decryptor](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return decryptor.update(in, size, out);
        });
    const bool early_output_failed =
        streamed.status == transfer_status::write_failed && streamed.failed_sink == 1;
    if (auto failed = transfer_failure(io, early_output_failed ? transfer_status::ok : streamed.status,
                                       input_name, temp_file_name)) {
        return *failed;
    }
    input->close();
    if (!temp->commit()) {
        return fail(io, messages::cant_be_written(temp_file_name));
    }
    const std::optional<std::uint64_t> length = decryptor.plaintext_size();
    if (!length) {
        return fail(io, damaged_message);
    }

    auto stream = input_file::open(temp_file_name);
    if (!stream) {
        return fail(io, "Error file temp.bin doesn't exist\n");
    }
    std::optional<output_file> output;
    std::string replaced_target;  // set when the plaintext takes the place of the input
    if (early_output && !early_output_failed && early_output->cut_to(*length)) {
        output = std::move(early_output);
    } else {
        // Whatever the early copy got is gone; the output is made from temp.bin instead.
        early_output.reset();
        output = output_file::open(output_name, output_access::read_write);
        if (!output) {
            return fail(io, messages::output_not_created);
        }
        if (output->identity() == stream->identity()) {
            output->release();
            return fail(io, "Error output file is temp.bin\n");
        }
        if (output->identity() == input->identity() && output->is_regular()) {
            // The output is the encrypted file itself, read to its end by now.  The
            // plaintext goes to a file beside it that takes its place only once complete,
            // so a failure leaves the encrypted file as it was.
            replaced_target = replaced_path(output_name);
            output = replacement_for(std::move(*output), replaced_target);
            if (!output) {
                return fail(io, messages::output_not_created);
            }
        } else if (!output->truncate()) {
            return fail(io, messages::output_not_created);
        }
        const transfer_status copied = copy_bytes(*stream, *output, *length);
        if (auto failed = transfer_failure(io, copied, temp_file_name, output_name)) {
            return *failed;
        }
    }
    stream->close();
    if (!(replaced_target.empty() ? output->commit() : output->commit_replacing(replaced_target))) {
        return fail(io, messages::cant_be_written(output_name));
    }
    std::fputs("\nDecryption done !\n", io.out);
    return 0;
}

}  // namespace quorvan
