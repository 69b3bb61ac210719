// Pieces both commands share.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/key_entry.h"
#include "cli/messages.h"
#include "filecrypt/chunk_pipeline.h"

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

// "<title> : <name>\n", with the name written unchanged whatever bytes it holds.
inline void print_title(const console& io, const char* title, std::string_view name) {
    std::fputs(title, io.out);
    std::fputs(" : ", io.out);
    std::fwrite(name.data(), 1, name.size(), io.out);
    std::fputs("\n", io.out);
}

// Zeroes the key when the command is done with it, however it returns.
class key_wiper {
public:
    explicit key_wiper(key_buffer& key) : key_(key) {}
    ~key_wiper() { wipe(); }
    void wipe() {
        volatile std::uint8_t* p = key_.data();
        for (std::size_t i = 0; i < key_.size(); ++i) {
            p[i] = 0;
        }
    }
    key_wiper(const key_wiper&) = delete;
    key_wiper& operator=(const key_wiper&) = delete;

private:
    key_buffer& key_;
};

}  // namespace quorvan
