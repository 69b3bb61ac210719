// Console texts shared by the two commands.
#pragma once

#include <string>
#include <string_view>

namespace quorvan::messages {

inline constexpr const char* input_missing = "Error file doesn't exist\n";
inline constexpr const char* output_not_created = "Error file can't be create\n";
// Below what a run needs to work at all (an address-space limit, say).
inline constexpr const char* no_memory = "Error not enough memory\n";

inline std::string cant_be_read(std::string_view name) {
    return "Error file " + std::string(name) + " can't be read\n";
}

inline std::string cant_be_written(std::string_view name) {
    return "Error file " + std::string(name) + " can't be written\n";
}

}  // namespace quorvan::messages
