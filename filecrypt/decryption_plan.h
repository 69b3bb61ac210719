// Where one decryption's plaintext goes, and how it gets there.
//
// The whole decrypted stream goes to temp.bin.  The plaintext goes to the output beside
// it, in the same pass, when the input's end tells the plaintext size first and the
// output can be had at once and is a regular file: only a regular file can be written
// again from its start, should a write there fail (that stops only the output, which is
// then made from temp.bin).  Otherwise (a pipe, a damaged tail, an output that cannot be
// had yet or is no regular file), or when the input changed while it was read and its
// stream is not what its end foretold, the output is made from temp.bin once that is
// complete, through the name temp.bin was opened under, and only while that name still
// leads to it.
//
// The plan also holds the decryption's share of the cores: its pool is offered the
// threads its waits show it needs (stream_pool_policy), out of those the pipeline's
// helpers for the sinks chosen leave.
//
// Use: make the plan, make the cipher on thread_policy(), choose(), stream(), commit
// temp.bin, complete_output(), commit output().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cipher/cbc.h"
#include "filecrypt/chunk_pipeline.h"
#include "filecrypt/command_files.h"
#include "filecrypt/pool_policy.h"
#include "platform/files.h"

namespace quorvan {

// Why the output could not be made complete.
struct output_failure {
    enum class step {
        refused,    // the output could not be had (output_or_refusal::refusal says why)
        rewind,     // it could not be written again from its start
        temp_gone,  // the name temp.bin no longer leads to the file the stream went to
        copy,       // the copy from temp.bin stopped (`copy` says where)
    };
    step what;
    transfer_status copy = transfer_status::ok;
};

class decryption_plan {
public:
    // The plaintext of `input`, whose stream goes to `temp` (temp.bin, held open), into
    // the output named `output_name`.  `input` and `temp` must outlive the plan.
    decryption_plan(input_file& input, output_file& temp, std::string output_name);
    decryption_plan(const decryption_plan&) = delete;
    decryption_plan& operator=(const decryption_plan&) = delete;

    // What the decryption's cipher is to be made with, so that the plan gives its pool
    // its threads: at most one per usable core, offered by thread_policy().
    unsigned cores() const { return cores_; }
    pool_policy& thread_policy() { return policy_; }

    // The one choice of where the output is written, from the input's tail decrypted
    // under `cbc`; opens the output when the plaintext size is known.
    void choose(cbc_transform& cbc);

    // The input through `transform` into temp.bin, and into the output when it is
    // written beside it.
    pipeline_result stream(const chunk_transform& transform);

    // Once temp.bin is committed and its stream found to hold `plaintext_size` bytes of
    // plaintext: the output complete, copied from temp.bin unless the stream already
    // wrote exactly that beside it; nullopt, or what failed.
    std::optional<output_failure> complete_output(std::uint64_t plaintext_size);

    // The output, open once complete_output() succeeded (or with the reason it was
    // refused), to be committed.
    output_or_refusal& output() { return output_; }

private:
    // The output, opened; with the output's refusal when it cannot be had.
    output_or_refusal open_plaintext_output() const;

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
};

}  // namespace quorvan
