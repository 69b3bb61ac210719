#include "cli/dispatch.h"

#include <new>
#include <optional>
#include <string_view>

#include "cli/commands.h"
#include "cli/messages.h"
#include "platform/memory.h"

namespace quorvan {
namespace {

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

// What a command needs beyond the program itself before it can do its work, or even
// report a failure of its own: the smallest pipeline buffers, the stacks it calls on and
// the exception object of a failed allocation.  Short of it, a failure deep inside could
// end the process before any cleanup (the C++ runtime ends a process whose exception it
// cannot allocate), so the command is refused before it starts.
constexpr std::size_t command_headroom = std::size_t{512} << 10;

void print_usage_hint(const console& io) {
    std::fputs("Enter :\n\t-h for help\n", io.out);
}

int dispatch(int argc, const char* const* argv, const console& io) {
    const auto present = [argc](int n) { return argc > n; };
    if (!present(1) || std::string_view(argv[1]) == "-h" || !present(2)) {
        print_help(io);
        return 0;
    }
    const std::string_view option = argv[1];
    command_args args{argv[2], present(3) ? std::optional<std::string_view>(argv[3]) : std::nullopt};
    if ((option == "-c" || option == "-d") && !can_map(command_headroom)) {
        std::fputs(messages::no_memory, io.out);
        return 1;
    }
    if (option == "-c") {
        return encrypt_file(args, io);
    }
    if (option == "-d") {
        return decrypt_file(args, io);
    }
    print_usage_hint(io);
    return 0;
}

}  // namespace

int run_command_line(int argc, const char* const* argv, const console& io) {
    int status = 1;
    // Caught here rather than left to escape: an exception that leaves main may end the
    // process without unwinding, and so without the destructors that remove partial
    // outputs and wipe the key.
    try {
        status = dispatch(argc, argv, io);
    } catch (const std::bad_alloc&) {
        std::fputs(messages::no_memory, io.out);
    } catch (...) {
        std::fputs(messages::unexpected_failure, io.out);
    }
    return console_lines_delivered(io) ? status : 1;
}

}  // namespace quorvan
