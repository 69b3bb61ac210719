// How one command's work on its files ended, for the command line to put into words.
//
// A command's entry (filecrypt/encryption.h, filecrypt/decryption.h) reduces what the
// layers below report to the one failure that ended the run, and names the file it
// concerns by what that file is to the command, so that the words and the names printed
// stay with the command line.
#pragma once

#include <optional>

#include "filecrypt/command_files.h"
#include "platform/files.h"

namespace quorvan {

// A command's files, by what they are to it.
enum class command_role { input, temp, output };

struct command_outcome {
    enum class end {
        done,
        input_missing,  // the input could not be opened
        refused,        // `file` (temp.bin or the output) could not be had: `refusal` says why
        read_failed,    // reading `file` failed
        write_failed,   // writing, forcing or closing `file` failed
        no_memory,      // not even the smallest buffers could be had
        damaged,        // the input is no encryption under this key
        temp_gone,      // the name temp.bin no longer leads to the decrypted stream
    };
    end how = end::done;
    command_role file = command_role::input;
    file_refusal refusal = file_refusal::none;
    const char* state_file = nullptr;  // refused as a state file: which one
};

inline command_outcome refused_outcome(command_role file, const output_or_refusal& refused) {
    return {command_outcome::end::refused, file, refused.refusal, refused.state_file};
}

inline command_outcome write_failed_outcome(command_role file) {
    return {command_outcome::end::write_failed, file};
}

// What stopped a transfer from `from` to `to`; nullopt when it completed.
inline std::optional<command_outcome> transfer_outcome(transfer_status status, command_role from,
                                                       command_role to) {
    switch (status) {
        case transfer_status::ok:
            break;
        case transfer_status::read_failed:
            return command_outcome{command_outcome::end::read_failed, from};
        case transfer_status::write_failed:
            return write_failed_outcome(to);
        case transfer_status::no_memory:
            return command_outcome{command_outcome::end::no_memory};
    }
    return std::nullopt;
}

}  // namespace quorvan
