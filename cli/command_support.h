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
#include "platform/files.h"
#include "platform/secure_zero.h"

namespace quorvan {

// Prints `message` and returns the failure status.
inline int fail(const console& io, std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), io.out);
    std::fflush(io.out);
    return 1;
}

// For a transfer that stopped early, prints the line that names the file at fault and
// returns the failure status; nullopt when it completed.
inline std::optional<int> transfer_failure(const console& io, transfer_status status,
                                           std::string_view read_name, std::string_view write_name) {
    switch (status) {
        case transfer_status::ok:
            return std::nullopt;
        case transfer_status::read_failed:
            return fail(io, messages::cant_be_read(read_name));
        case transfer_status::write_failed:
            return fail(io, messages::cant_be_written(write_name));
        case transfer_status::no_memory:
            return fail(io, messages::no_memory);
    }
    return std::nullopt;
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

// The error line of an output that could not be had.
inline std::string output_refusal(const output_or_refusal& output) {
    switch (output.refusal) {
        case file_refusal::state_file:
            return messages::output_is_state_file(output.state_file);
        case file_refusal::is_input:
            return messages::output_is_input;
        case file_refusal::is_temp:
            return messages::output_is_temp;
        case file_refusal::none:
        case file_refusal::not_created:
            break;
    }
    return messages::output_not_created;
}

// The key bytes as the cipher takes them.
inline std::span<const std::uint8_t, key_length> key_of(const key_buffer& key) {
    return std::span<const std::uint8_t, key_length>(key.data(), key_length);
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
