#include "cli/dispatch.h"

#include <optional>
#include <string_view>

#include "cli/commands.h"

namespace quorvan {

void print_help(const console& io) {
    std::fputs("NAME :\n", io.out);
    std::fputs(
        "\tQuorvan Block Cipher CBC Mode - Encrypt and Decrypt File with Quorvan Block Cipher Algorithm\n",
        io.out);
    std::fputs("SYNOPSIS :\n", io.out);
    std::fputs("\t-c file_name [outputfile]\tfor encrypt a file\n", io.out);
    std::fputs("\t-d file_name [outputfile]\tfor decrypt a file\n", io.out);
    std::fputs("Key size : 160 bits\n", io.out);
    std::fputs("Defaut output file name is \"output.bin\"\n", io.out);
}

void print_usage_hint(const console& io) {
    std::fputs("Enter :\n\t-h for help\n", io.out);
}

int run_command_line(int argc, const char* const* argv, const console& io, cipher_state& state) {
    const auto present = [argc](int n) { return argc > n; };
    if (!present(1) || std::string_view(argv[1]) == "-h" || !present(2)) {
        print_help(io);
        return 0;
    }
    const std::string_view option = argv[1];
    command_args args{argv[2], present(3) ? std::optional<std::string_view>(argv[3]) : std::nullopt};
    if (option == "-c") {
        return encrypt_file(args, io, state);
    }
    if (option == "-d") {
        return decrypt_file(args, io, state);
    }
    print_usage_hint(io);
    return 0;
}

}  // namespace quorvan
