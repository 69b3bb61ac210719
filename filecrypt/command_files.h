// The files the two commands open, and the program's rules for each.
//
// The working directory holds three files with a fixed name that every run there shares
// (platform/locked_file.h): the state files "iv.bin" and "counter.bin", and "temp.bin",
// the decrypted stream of the last "-d".  The output a command names is never a file
// that the run still needs: a state file is refused (the next "-c" would cut it to the
// state's size), and so is "temp.bin" as the output of "-d"; the input is refused by
// "-c" and replaced by "-d" once the plaintext is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/locked_file.h"

namespace quorvan {

inline constexpr const char* iv_file_name = "iv.bin";
inline constexpr const char* counter_file_name = "counter.bin";
inline constexpr const char* temp_file_name = "temp.bin";

enum class shared_kind {
    // State kept between runs: opened for reading and writing, or for reading alone when
    // that is all the system grants (the content still counts; rewriting it then fails).
    // Created holding its start value, with the umask's mode.
    state,
    // The user's plaintext: opened for reading and writing, created owner-only (0600); an
    // existing one is made owner-only before anything is written to it, and one that
    // belongs to another user is refused: it is never filled with this run's plaintext.
    plaintext,
};

// Opens the shared file `name` of `kind` under its lock (locked_file::open), a missing
// one created holding the `initial_size` bytes `initial`.
shared_open_result open_shared(const std::string& name, shared_kind kind,
                               const std::uint8_t* initial = nullptr, std::size_t initial_size = 0);

// The state file that `name` is, or that opening it for writing would create; nullptr
// when it is neither.
const char* state_file_named(const std::string& name);

// Why a command's file could not be had.
enum class file_refusal {
    none,
    state_file,   // the output is a state file (named in `state_file`)
    not_created,  // it can be neither opened nor created
    is_input,     // the output, or temp.bin, is the input itself
    is_temp,      // the output is temp.bin
};

// A command's output (or temp.bin), opened and claimed; or, without one, why it could not
// be had.
struct output_or_refusal {
    std::optional<output_file> file;  // claimed: its content is this command's
    file_refusal refusal = file_refusal::none;
    const char* state_file = nullptr;
};

// What becomes of an output that is the input file itself.
enum class input_as_output {
    refused,   // refused before anything is written
    replaced,  // a regular one is replaced at commit() (output_file::replacing)
};

// Opens the output `name` of a command reading `input` and claims it.  Refused when it
// is a state file (before it is opened or created), `temp` (when given) or, as `same`
// says, the input; a refused file is released unchanged.
output_or_refusal open_output(const std::string& name, const input_file& input, input_as_output same,
                              const output_file* temp = nullptr);

// Opens "temp.bin" for the plaintext of a decryption of `input`, held locked until it is
// closed, and claims it; refused when it is the input itself.
output_or_refusal open_temp(const input_file& input);

}  // namespace quorvan
