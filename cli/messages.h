// Every text the commands print: titles, prompts, success lines and error lines.  The
// layers below report structured failures; the words are chosen here alone.
#pragma once

#include <string>
#include <string_view>

namespace quorvan::messages {

inline constexpr const char* encrypt_title = "Encrypt";
inline constexpr const char* decrypt_title = "Decrypt";
inline constexpr const char* key_prompt = "Enter a key : ";
inline constexpr const char* key_confirm_prompt = "Enter the key again : ";
inline constexpr const char* encryption_done = "\nEncryption done !\n";
inline constexpr const char* decryption_done = "\nDecryption done !\n";

inline constexpr const char* input_missing = "Error file doesn't exist\n";
inline constexpr const char* output_not_created = "Error file can't be create\n";
inline constexpr const char* keys_differ = "Error keys don't match\n";
// Standard input failed (closed, write-only, an I/O error): not the same as no key.
inline constexpr const char* key_unreadable = "Error key can't be read\n";
inline constexpr const char* output_is_input = "Error output file is the input file\n";
inline constexpr const char* temp_not_created = "Error file temp.bin can't be create\n";
inline constexpr const char* temp_missing = "Error file temp.bin doesn't exist\n";
inline constexpr const char* input_is_temp = "Error input file is temp.bin\n";
inline constexpr const char* output_is_temp = "Error output file is temp.bin\n";
inline constexpr const char* damaged = "Error wrong key or damaged file\n";
// Below what a run needs to work at all (an address-space limit, say).
inline constexpr const char* no_memory = "Error not enough memory\n";
// A failure the commands have no line of their own for.
inline constexpr const char* unexpected_failure = "Error unexpected failure\n";

// "Error output file is iv.bin\n": an output that would overwrite a state file.
inline std::string output_is_state_file(std::string_view name) {
    return "Error output file is " + std::string(name) + "\n";
}

inline std::string cant_be_read(std::string_view name) {
    return "Error file " + std::string(name) + " can't be read\n";
}

inline std::string cant_be_written(std::string_view name) {
    return "Error file " + std::string(name) + " can't be written\n";
}

}  // namespace quorvan::messages
