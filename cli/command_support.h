// Pieces both commands share.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/key_entry.h"
#include "cli/messages.h"
#include "filecrypt/command_files.h"
#include "filecrypt/command_outcome.h"
#include "platform/files.h"
#include "platform/secure_zero.h"

namespace quorvan {

// Prints `message` and returns the failure status.
inline int fail(const console& io, std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), io.out);
    std::fflush(io.out);
    return 1;
}

// For a key that was not had, prints why and returns the failure status; nullopt when it
// was.
inline std::optional<int> key_failure(const console& io, key_entry_result result) {
    switch (result) {
        case key_entry_result::ok:
            return std::nullopt;
        case key_entry_result::mismatch:
            return fail(io, messages::keys_differ);
        case key_entry_result::unreadable:
            return fail(io, messages::key_unreadable);
    }
    return std::nullopt;
}

// "<title> : <name>\n", with the name written unchanged whatever bytes it holds.
inline void print_title(const console& io, const char* title, std::string_view name) {
    std::fputs(title, io.out);
    std::fputs(" : ", io.out);
    std::fwrite(name.data(), 1, name.size(), io.out);
    std::fputs("\n", io.out);
}

// The names a command's lines give its files.
struct command_names {
    std::string_view input;
    std::string_view output;
};

// The error line of `outcome`, a failure.
inline std::string failure_line(const command_outcome& outcome, const command_names& names) {
    const auto name = [&names](command_role file) -> std::string_view {
        switch (file) {
            case command_role::input:
                return names.input;
            case command_role::temp:
                return temp_file_name;
            case command_role::output:
                break;
        }
        return names.output;
    };
    switch (outcome.how) {
        case command_outcome::end::done:
            break;
        case command_outcome::end::input_missing:
            return messages::input_missing;
        case command_outcome::end::refused:
            if (outcome.file == command_role::temp) {
                return outcome.refusal == file_refusal::is_input ? messages::input_is_temp
                                                                 : messages::temp_not_created;
            }
            switch (outcome.refusal) {
                case file_refusal::state_file:
                    return messages::output_is_state_file(outcome.state_file);
                case file_refusal::is_input:
                    return messages::output_is_input;
                case file_refusal::is_temp:
                    return messages::output_is_temp;
                case file_refusal::none:
                case file_refusal::not_created:
                    break;
            }
            return messages::output_not_created;
        case command_outcome::end::read_failed:
            return messages::cant_be_read(name(outcome.file));
        case command_outcome::end::write_failed:
            return messages::cant_be_written(name(outcome.file));
        case command_outcome::end::no_memory:
            return messages::no_memory;
        case command_outcome::end::damaged:
            return messages::damaged;
        case command_outcome::end::temp_gone:
            return messages::temp_missing;
    }
    return messages::unexpected_failure;
}

// Prints the line of `outcome`, `done_line` when the command did its work, and returns
// the exit status.
inline int report(const console& io, const command_outcome& outcome, const command_names& names,
                  const char* done_line) {
    if (outcome.how == command_outcome::end::done) {
        std::fputs(done_line, io.out);
        return 0;
    }
    return fail(io, failure_line(outcome, names));
}

// The key bytes as the cipher takes them.
inline std::span<std::uint8_t, key_length> key_of(key_buffer& key) {
    return std::span<std::uint8_t, key_length>(key.data(), key_length);
}

// Zeroes the key when the command is done with it, however it returns.
class key_wiper {
public:
    explicit key_wiper(key_buffer& key) : key_(key) {}
    ~key_wiper() { wipe(); }
    void wipe() { secure_zero(key_.data(), key_.size()); }
    key_wiper(const key_wiper&) = delete;
    key_wiper& operator=(const key_wiper&) = delete;

private:
    key_buffer& key_;
};

}  // namespace quorvan
