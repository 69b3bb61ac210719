#include "filecrypt/decryption.h"

#include <utility>

#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/pool_policy.h"
#include "filecrypt/tail_check.h"
#include "filecrypt/thread_budget.h"
#include "library/file_layout.h"
#include "library/keyed_cipher.h"
#include "platform/cores.h"
#include "platform/secure_zero.h"

namespace quorvan {
namespace {

// At most two sinks: temp.bin and the output beside it.
constexpr std::size_t most_sinks = 2;

// temp.bin again, for reading, once its content is complete; nullopt when the name no
// longer leads to it.
std::optional<input_file> reopen(const output_file& temp) {
    std::optional<input_file> stream = input_file::open(temp_file_name);
    if (stream && stream->identity() != temp.identity()) {
        return std::nullopt;
    }
    return stream;
}

// One decryption of `input`, whose stream goes to `temp`, into the output named
// `output_name`.  Making it sets the cipher up on the run's own pool policy and chooses
// where the output is written; then stream(), and once temp.bin is committed,
// complete_output().
class decryption_run {
public:
    decryption_run(input_file& input, output_file& temp, std::string output_name,
                   std::span<std::uint8_t, key_length> key);
    decryption_run(const decryption_run&) = delete;
    decryption_run& operator=(const decryption_run&) = delete;

    // The input through the cipher into temp.bin, and into the output when it is written
    // beside it.
    transfer_status stream();

    // The plaintext size of the stream, when it can be an encryption under the key.
    std::optional<std::uint64_t> plaintext_size() const { return decryptor_.plaintext_size(); }

    // The output complete, `plaintext_size` bytes copied from temp.bin unless the stream
    // already wrote exactly that beside it; nullopt, or what failed.
    std::optional<command_outcome> complete_output(std::uint64_t plaintext_size);

    // The output, once complete_output() succeeded.
    output_file& output() { return *output_.file; }

private:
    // The output, opened; with the output's refusal when it cannot be had.  When it is the
    // encrypted file itself, its replacement, so that a failure leaves the encrypted file
    // as it was.
    output_or_refusal open_plaintext_output() const {
        return open_output(output_name_, input_, input_as_output::replaced, &temp_);
    }

    input_file& input_;
    output_file& temp_;
    const std::string output_name_;
    output_or_refusal output_;
    // The plaintext size the input's end foretold, when the output is written in the same
    // pass as temp.bin (the output sink's limit).
    std::optional<std::uint64_t> foretold_size_;
    unsigned dropped_ = 0;  // the stream's dropped sinks
    const unsigned cores_;  // usable, asked once
    caller_waits waits_;
    stream_pool_policy policy_;
    keyed_cipher cipher_;  // at most one thread per usable core, offered by policy_
    layout_decryptor decryptor_;
};

decryption_run::decryption_run(input_file& input, output_file& temp, std::string output_name,
                               std::span<std::uint8_t, key_length> key)
    : input_(input),
      temp_(temp),
      output_name_(std::move(output_name)),
      cores_(usable_cores()),
      policy_(waits_, transform_threads(most_sinks, cores_)),
      cipher_(key, cores_, &policy_),
      decryptor_(cipher_.cbc()) {
    secure_zero(key.data(), key.size());
    // The one choice of where the output is written: from the input's tail, which also
    // fixes the decryption's threads for the sinks chosen.
    const tail_check tail = check_tail(input_, cipher_.cbc());
    if (tail.known && tail.plaintext_size) {
        output_ = open_plaintext_output();
        if (output_.file && output_.file->is_regular()) {
            foretold_size_ = tail.plaintext_size;
        }
    }
    policy_.limit_threads(transform_threads(foretold_size_ ? 2 : 1, cores_));
}

transfer_status decryption_run::stream() {
    pipeline_sink sinks[most_sinks] = {{&temp_}};
    std::size_t count = 1;
    if (foretold_size_) {
        sinks[count++] = {&*output_.file, *foretold_size_, false};
    }
    const pipeline_result streamed = run_pipeline(
        input_, std::span(sinks, count),
        [this](const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
            return decryptor_.update(in, size, out);
        },
        pipeline_threads::chosen, &waits_);
    dropped_ = streamed.dropped;
    return streamed.status;
}

std::optional<command_outcome> decryption_run::complete_output(std::uint64_t plaintext_size) {
    // Written beside temp.bin, whole, and as long as the input's end foretold: an input
    // that changed while it was read gives another size, and is copied.
    if (foretold_size_ && dropped_ == 0 && plaintext_size == *foretold_size_) {
        return std::nullopt;
    }
    if (!output_.file) {
        output_ = open_plaintext_output();
        if (!output_.file) {
            return refused_outcome(command_role::output, output_);
        }
    }
    if (output_.file->is_regular() && !output_.file->rewind()) {
        return write_failed_outcome(command_role::output);
    }
    std::optional<input_file> stream = reopen(temp_);
    if (!stream) {
        return command_outcome{command_outcome::end::temp_gone, command_role::temp};
    }
    return transfer_outcome(copy_bytes(*stream, *output_.file, plaintext_size), command_role::temp,
                            command_role::output);
}

}  // namespace

command_outcome run_decryption(std::span<std::uint8_t, key_length> key, const std::string& input_name,
                               const std::string& output_name) {
    std::optional<input_file> input = input_file::open(input_name);
    if (!input) {
        return {command_outcome::end::input_missing};
    }
    // Held locked until the plaintext is out of it: concurrent decryptions in this
    // directory take turns instead of overwriting each other's decrypted stream.
    output_or_refusal opened_temp = open_temp(*input);
    if (!opened_temp.file) {
        return refused_outcome(command_role::temp, opened_temp);
    }
    output_file& temp = *opened_temp.file;

    decryption_run run(*input, temp, output_name, key);
    if (auto failed = transfer_outcome(run.stream(), command_role::input, command_role::temp)) {
        return *failed;
    }
    input->close();
    if (!temp.commit()) {
        return write_failed_outcome(command_role::temp);
    }
    const std::optional<std::uint64_t> plaintext_size = run.plaintext_size();
    if (!plaintext_size) {
        return {command_outcome::end::damaged};
    }
    if (auto failed = run.complete_output(*plaintext_size)) {
        return *failed;
    }
    if (!run.output().commit()) {
        return write_failed_outcome(command_role::output);
    }
    return {};
}

}  // namespace quorvan
