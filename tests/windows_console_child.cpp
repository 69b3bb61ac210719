// The child that tests/windows_console_test.cpp starts: each mode does one thing of the
// platform's console half, says "ready" on standard error when the test may act, and
// reports what it saw there.  Its standard streams are set up as the program's.
//
//   arguments ...            each argument as command_arguments gives it, a line each
//   idle                     waits, with no handler of the program's installed
//   removal FILE             creates FILE, registers it for removal, waits
//   deferred FILE MARKER     in a deferred step: creates and registers FILE, says ready,
//                            waits a moment, creates MARKER, ends the step; then waits
//   hidden                   turns echo off on standard input, a console, and waits
//   page [exit]              prints the console's output code page and "ready", and
//                            waits (or with "exit" returns at once)
//   key                      reads one line from standard input, a console, and prints
//                            its bytes
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/unicode.h"

namespace {

using namespace quorvan;

// Long enough for any test to act; a child still waiting then ends with this status.
constexpr DWORD wait_ms = 30000;
constexpr int waited_out = 3;

void say(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

std::wstring wide(const char* utf8) {
    const std::u16string text = utf16_from_utf8(utf8);
    return {text.begin(), text.end()};
}

// Creates `path` as the program creates a partial output and registers it for removal.
interrupt_removal create_and_register(const char* path) {
    const HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == INVALID_HANDLE_VALUE || GetFileInformationByHandle(file, &info) == 0) {
        say("cannot create " + std::string(path));
        ExitProcess(2);
    }
    CloseHandle(file);
    return interrupt_removal(path, info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

}  // namespace

int main(int argc, char** argv) {
    standard_streams_carry_bytes();
    _setmode(_fileno(stderr), _O_BINARY);
    const command_arguments arguments(argc, argv);
    const std::string mode = arguments.count() > 1 ? arguments.values()[1] : "";
    if (mode == "page") {
        say(std::to_string(GetConsoleOutputCP()));
        say("ready");
        if (arguments.count() > 2) {
            return 0;  // "page exit": ends at once, through the exit handlers
        }
        Sleep(wait_ms);
        return waited_out;
    }
    if (mode == "arguments") {
        for (int i = 2; i < arguments.count(); ++i) {
            say(arguments.values()[i]);
        }
        return 0;
    }
    if (mode == "idle") {
        say("ready");
        Sleep(wait_ms);
        return waited_out;
    }
    if (mode == "removal" && arguments.count() == 3) {
        const interrupt_removal removal = create_and_register(arguments.values()[2]);
        say("ready");
        Sleep(wait_ms);
        return waited_out;
    }
    if (mode == "deferred" && arguments.count() == 4) {
        interrupt_removal removal;
        {
            const interrupts_deferred step;
            removal = create_and_register(arguments.values()[2]);
            say("ready");
            Sleep(500);
            const HANDLE marker = CreateFileW(wide(arguments.values()[3]).c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            CloseHandle(marker);
        }
        Sleep(wait_ms);
        return waited_out;
    }
    if (mode == "hidden") {
        const hidden_echo hidden(stdin);
        say("ready");
        Sleep(wait_ms);
        return waited_out;
    }
    if (mode == "key") {
        console_reader reader(stdin);
        say("ready");
        std::string line;
        std::uint8_t c = 0;
        while (reader.next(c) && c != '\n') {
            line += static_cast<char>(c);
        }
        say(reader.failed() ? "failed" : line);
        return 0;
    }
    say("unknown mode");
    return 2;
}
