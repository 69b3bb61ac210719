/*
 * Opens the files a command works on and turns away those it must not overwrite. Both open_output
 * and open_temp open first, compare identities next and claim last, so a refused file can still be
 * released with its content intact. A refusal comes back as a value without a file, which callers
 * test before going on.
 */
#include "filecrypt/command_files.h"

#include <utility>

namespace quorvan {
namespace {

shared_rules rules_of(shared_kind kind) {
    if (kind == shared_kind::plaintext) {
        return {.read_only_fallback = false, .owners_only = true};
    }
    // A power cut must not leave a state file's name without its content, which would
    // read as a state that other runs can reach too.
    return {.read_only_fallback = true, .owners_only = false, .content_before_name = true};
}

output_or_refusal refused(file_refusal why) {
    return {std::nullopt, why};
}

}  // namespace

shared_open_result open_shared(const std::string& name, shared_kind kind, const std::uint8_t* initial,
                               std::size_t initial_size) {
    return locked_file::open(name, rules_of(kind), initial, initial_size);
}

const char* state_file_named(const std::string& name) {
    for (const char* state_file : {iv_file_name, counter_file_name}) {
        if (names_same_file(name, state_file)) {
            return state_file;
        }
    }
    return nullptr;
}

output_or_refusal open_output(const std::string& name, const input_file& input, input_as_output same,
                              const output_file* temp) {
    // Checked by name before the open, because opening would create a missing state file.
    if (const char* state_file = state_file_named(name)) {
        return {std::nullopt, file_refusal::state_file, state_file};
    }
    std::optional<output_file> output = output_file::open(name);
    if (!output) {
        return refused(file_refusal::not_created);
    }
    // Identities come from the open files, so a hard link to temp.bin is caught although its name
    // differs.
    if (temp != nullptr && output->identity() == temp->identity()) {
        output->release();
        return refused(file_refusal::is_temp);
    }
    if (output->identity() == input.identity()) {
        if (same == input_as_output::refused) {
            output->release();
            return refused(file_refusal::is_input);
        }
        // Only a regular file gets a replacement; another kind, such as a terminal serving as both
        // input and output, goes on to claim() and is written directly.
        if (output->is_regular()) {
            std::optional<output_file> replacement = output_file::replacing(std::move(*output));
            return replacement ? output_or_refusal{std::move(replacement)}
                               : refused(file_refusal::not_created);
        }
    }
    output->claim();
    return {std::move(output)};
}

output_or_refusal open_temp(const input_file& input) {
    shared_open_result shared = open_shared(temp_file_name, shared_kind::plaintext);
    if (!shared.file) {
        return refused(file_refusal::not_created);
    }
    output_file temp = std::move(*shared.file).into_output(temp_file_name);
    // Decrypting temp.bin itself ends here, before claim(), so the encrypted content survives.
    if (temp.identity() == input.identity()) {
        temp.release();
        return refused(file_refusal::is_input);
    }
    temp.claim();
    return {std::move(temp)};
}

}  // namespace quorvan
