#include "filecrypt/decryption_plan.h"

#include <utility>

#include "filecrypt/tail_check.h"
#include "filecrypt/thread_budget.h"
#include "platform/cores.h"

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

}  // namespace

decryption_plan::decryption_plan(input_file& input, output_file& temp, std::string output_name)
    : input_(input),
      temp_(temp),
      output_name_(std::move(output_name)),
      cores_(usable_cores()),
      policy_(waits_, transform_threads(most_sinks, cores_)) {}

// Where the plaintext goes: the named output, or, when that is the encrypted file itself,
// its replacement, so that a failure leaves the encrypted file as it was.
output_or_refusal decryption_plan::open_plaintext_output() const {
    return open_output(output_name_, input_, input_as_output::replaced, &temp_);
}

void decryption_plan::choose(cbc_transform& cbc) {
    const tail_check tail = check_tail(input_, cbc);
    if (tail.known && tail.plaintext_size) {
        output_ = open_plaintext_output();
        if (output_.file && output_.file->is_regular()) {
            foretold_size_ = tail.plaintext_size;
        }
    }
    policy_.limit_threads(transform_threads(foretold_size_ ? 2 : 1, cores_));
}

pipeline_result decryption_plan::stream(const chunk_transform& transform) {
    pipeline_sink sinks[most_sinks] = {{&temp_}};
    std::size_t count = 1;
    if (foretold_size_) {
        sinks[count++] = {&*output_.file, *foretold_size_, false};
    }
    const pipeline_result streamed =
        run_pipeline(input_, std::span(sinks, count), transform, pipeline_threads::chosen, &waits_);
    dropped_ = streamed.dropped;
    return streamed;
}

std::optional<output_failure> decryption_plan::complete_output(std::uint64_t plaintext_size) {
    // Written beside temp.bin, whole, and as long as the input's end foretold: an input
    // that changed while it was read gives another size, and is copied.
    if (foretold_size_ && dropped_ == 0 && plaintext_size == *foretold_size_) {
        return std::nullopt;
    }
    if (!output_.file) {
        output_ = open_plaintext_output();
        if (!output_.file) {
            return output_failure{output_failure::step::refused};
        }
    }
    if (output_.file->is_regular() && !output_.file->rewind()) {
        return output_failure{output_failure::step::rewind};
    }
    std::optional<input_file> stream = reopen(temp_);
    if (!stream) {
        return output_failure{output_failure::step::temp_gone};
    }
    const transfer_status copied = copy_bytes(*stream, *output_.file, plaintext_size);
    if (copied != transfer_status::ok) {
        return output_failure{output_failure::step::copy, copied};
    }
    return std::nullopt;
}

}  // namespace quorvan
