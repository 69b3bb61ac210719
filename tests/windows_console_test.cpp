// The console half of the Windows program, through a child (windows_console_child.cpp):
// the wide command line in UTF-8, the console events, the console mode and the typed key.
//
// The console events need a console that the test and its child share, and a system that
// delivers GenerateConsoleCtrlEvent to the child; a probe child that keeps the system's own
// handler tells at run time whether it does, and the tests skip with that reason if not.
// The event is Ctrl-C to every process on the console, which the test itself swallows:
// wine delivers no Ctrl-Break to a process group of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "windows_command_line.h"

namespace quorvan::testing {
namespace {

namespace fs = std::filesystem;

constexpr DWORD interrupted_status = 0xC000013AU;  // STATUS_CONTROL_C_EXIT
constexpr DWORD event_wait_ms = 5000;

// The console's input and output, inheritable, for the test and as its children's
// standard streams.
HANDLE open_console(const wchar_t* name) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
}
HANDLE console_input() {
    return open_console(L"CONIN$");
}
HANDLE console_output() {
    return open_console(L"CONOUT$");
}

// How a child starts: the console child or the program, with its arguments, in a folder,
// its standard input the console's (when there is one) or a pipe holding `input`, its
// standard error a pipe, and its standard output that pipe too or the console.
struct launch {
    std::wstring program = wide(QUORVAN_CONSOLE_CHILD);
    std::vector<std::wstring> arguments;
    std::wstring folder;  // empty: the test's own
    // Where standard output goes: the pipe that standard error goes to, the console, no
    // handle at all (a stream the caller closed), or a pipe whose reader is gone.
    enum class output { pipe, console, none, pipe_without_reader };
    output output_to = output::pipe;
    std::optional<std::string> input;
};

// The console child in one of its modes (windows_console_child.cpp).
launch console_child(std::vector<std::wstring> arguments, launch::output output_to = launch::output::pipe) {
    launch how;
    how.arguments = std::move(arguments);
    how.output_to = output_to;
    return how;
}

// The program, in `folder`, with its standard input the console's or a pipe of `input`.
launch program(std::vector<std::wstring> arguments, const fs::path& folder,
               std::optional<std::string> input = std::nullopt) {
    launch how;
    how.program = wide(QUORVAN_BINARY);
    how.arguments = std::move(arguments);
    how.folder = folder.wstring();
    how.input = std::move(input);
    return how;
}

class child {
public:
    explicit child(const launch& how) {
        std::wstring command;
        append_argument(command, how.program);
        for (const std::wstring& argument : how.arguments) {
            append_argument(command, argument);
        }
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (CreatePipe(&out_, &write_end, &inherit, 0) == 0) {
            return;
        }
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        HANDLE in = INVALID_HANDLE_VALUE;
        if (how.input) {
            HANDLE feed = nullptr;
            if (CreatePipe(&in, &feed, &inherit, 0) == 0) {
                return;
            }
            SetHandleInformation(feed, HANDLE_FLAG_INHERIT, 0);
            DWORD written = 0;
            WriteFile(feed, how.input->data(), static_cast<DWORD>(how.input->size()), &written, nullptr);
            CloseHandle(feed);
        } else {
            in = console_input();
        }
        STARTUPINFOW start{};
        start.cb = sizeof start;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = in == INVALID_HANDLE_VALUE ? nullptr : in;
        HANDLE own_out = INVALID_HANDLE_VALUE;  // a standard output of its own, closed here after the start
        start.hStdOutput = write_end;
        if (how.output_to == launch::output::console) {
            own_out = console_output();
            start.hStdOutput = own_out;
        } else if (how.output_to == launch::output::none) {
            start.hStdOutput = nullptr;
        } else if (how.output_to == launch::output::pipe_without_reader) {
            HANDLE reader = nullptr;
            if (CreatePipe(&reader, &own_out, &inherit, 0) == 0) {
                return;
            }
            CloseHandle(reader);
            start.hStdOutput = own_out;
        }
        start.hStdError = write_end;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           how.folder.empty() ? nullptr : how.folder.c_str(), &start, &info) != 0) {
            process_ = info.hProcess;
            CloseHandle(info.hThread);
        }
        CloseHandle(write_end);
        for (const HANDLE handle : {in, own_out}) {
            if (handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
        }
    }
    ~child() {
        if (process_ != nullptr) {
            TerminateProcess(process_, 99);
            CloseHandle(process_);
        }
        if (out_ != nullptr) {
            CloseHandle(out_);
        }
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    bool started() const { return process_ != nullptr; }

    // The next `size` bytes of its standard output, fewer at its end.
    std::string bytes(std::size_t size) {
        std::string text;
        char c = 0;
        DWORD got = 0;
        while (text.size() < size && ReadFile(out_, &c, 1, &got, nullptr) != 0 && got == 1) {
            text += c;
        }
        return text;
    }
    // Everything it writes to its standard output until it closes it.
    std::string rest() { return bytes(std::string::npos); }

    // The next line of its standard output, without the "\n"; empty at its end.
    std::string line() {
        std::string text;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(out_, &c, 1, &got, nullptr) != 0 && got == 1 && c != '\n') {
            text += c;
        }
        return text;
    }

    // Its exit status, or STILL_ACTIVE if it runs on after `ms`.
    DWORD status_after(DWORD ms) const {
        DWORD status = STILL_ACTIVE;
        if (WaitForSingleObject(process_, ms) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process_, &status);
        }
        return status;
    }

private:
    HANDLE process_ = nullptr;
    HANDLE out_ = nullptr;
};

class scratch_folder {
public:
    scratch_folder() {
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        path_ = fs::path(base) / (L"quorvan-console-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(GetTickCount64()));
        fs::create_directories(path_);
    }
    ~scratch_folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    fs::path operator/(const wchar_t* name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The arguments of a wide command line reach the program as their UTF-8 bytes, whatever
// the ANSI code page could have shown of them; a lone surrogate, which a Windows name may
// hold, survives too.
TEST(WindowsArguments, ArriveAsTheirUtf8Bytes) {
    const struct {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"plain.txt", "plain.txt"},
        {L"caf\u00E9.txt", "caf\xC3\xA9.txt"},
        {L"\u65E5\u672C\u8A9E", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
        {L"\U0001F600.bin", "\xF0\x9F\x98\x80.bin"},
        {std::wstring{L'a', wchar_t{0xD800}}, "a\xED\xA0\x80"},
        {L"two words", "two words"},
        {L"", ""},
    };
    std::vector<std::wstring> arguments{L"arguments"};
    for (const auto& c : cases) {
        arguments.push_back(c.wide);
    }
    child run(console_child(arguments));
    ASSERT_TRUE(run.started());
    for (const auto& c : cases) {
        EXPECT_EQ(run.line(), c.utf8);
    }
    EXPECT_EQ(run.status_after(event_wait_ms), 0U);
}

// Puts `typed` into the console's input as if typed on its keyboard; "\r" is Enter.
bool type_on_console(HANDLE in, const std::wstring& typed) {
    std::vector<INPUT_RECORD> records;
    for (const wchar_t c : typed) {
        INPUT_RECORD record{};
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.bKeyDown = TRUE;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
        record.Event.KeyEvent.uChar.UnicodeChar = c;
        records.push_back(record);
    }
    DWORD written = 0;
    return WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written) != 0 &&
           written == records.size();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Whether the test has a console to share with its children, making one if it has none.
bool has_console() {
    const auto usable = [] {
        const HANDLE in = console_input();
        DWORD mode = 0;
        const bool console = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
        if (in != INVALID_HANDLE_VALUE) {
            CloseHandle(in);
        }
        return console;
    };
    return usable() || (AllocConsole() != 0 && usable());
}

// The console's input, emptied, for the tests that look at its mode or type on it.
class console_keyboard {
public:
    console_keyboard() : in_(console_input()) {
        if (in_ != INVALID_HANDLE_VALUE) {
            FlushConsoleInputBuffer(in_);
        }
    }
    ~console_keyboard() {
        if (in_ != INVALID_HANDLE_VALUE) {
            CloseHandle(in_);
        }
    }
    console_keyboard(const console_keyboard&) = delete;
    console_keyboard& operator=(const console_keyboard&) = delete;

    // The mode; ~0 when it cannot be read, which no console has.
    DWORD mode() const {
        DWORD mode = 0;
        return GetConsoleMode(in_, &mode) != 0 ? mode : ~DWORD{0};
    }
    bool set_mode(DWORD mode) const { return SetConsoleMode(in_, mode) != 0; }
    bool type(const std::wstring& typed) const { return type_on_console(in_, typed); }

private:
    HANDLE in_;
};

// "-c plain.txt plain.qv" in `dir`, holding `plaintext`, on the console, read up to its
// first prompt.
std::unique_ptr<child> encryption_at_its_prompt(const scratch_folder& dir, const std::string& plaintext) {
    write_file(dir / L"plain.txt", plaintext);
    auto run = std::make_unique<child>(program({L"-c", L"plain.txt", L"plain.qv"}, dir.path()));
    const std::string expected = "Encrypt : plain.txt\nEnter a key : ";
    EXPECT_EQ(run->bytes(expected.size()), expected);
    return run;
}

class ConsoleEvents : public ::testing::Test {
protected:
    // Why the console cannot be tested here, found by asking; empty when it can.
    static std::string no_console() {
        static const std::string reason =
            has_console() ? "" : "the test has no console, and AllocConsole makes none it can use";
        return reason;
    }
    // Why the events cannot be tested here; empty when they can.
    static std::string cannot_deliver() {
        static const std::string reason = no_console().empty() ? probe() : no_console();
        return reason;
    }

    static bool interrupt_children() { return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0; }

private:
    static BOOL WINAPI swallow(DWORD) { return TRUE; }

    // A child that keeps the system's own handler must end of Ctrl-C.  (Its status is the
    // system's: wine's handler ends it with 0.)
    static std::string probe() {
        SetConsoleCtrlHandler(swallow, TRUE);
        child idle(console_child({L"idle"}));
        if (!idle.started() || idle.line() != "ready") {
            return "the probe child did not start";
        }
        if (!interrupt_children()) {
            return "GenerateConsoleCtrlEvent fails here (error " + std::to_string(GetLastError()) + ")";
        }
        if (idle.status_after(event_wait_ms) == STILL_ACTIVE) {
            return "Ctrl-C sent to the console did not reach a child on it";
        }
        return "";
    }
};

// A registered partial file goes when Ctrl-C ends the run, and the run ends with the
// status of a console program stopped from its console.
TEST_F(ConsoleEvents, CtrlCRemovesARegisteredFileAndEndsTheRunAsInterrupted) {
    if (!cannot_deliver().empty()) {
        GTEST_SKIP() << cannot_deliver();
    }
    scratch_folder dir;
    const fs::path partial = dir / L"partial \u00E9.bin";
    child run(console_child({L"removal", partial.wstring()}));
    ASSERT_EQ(run.line(), "ready");
    ASSERT_TRUE(fs::exists(partial));
    ASSERT_TRUE(interrupt_children());
    EXPECT_EQ(run.status_after(event_wait_ms), interrupted_status);
    EXPECT_FALSE(fs::exists(partial));
}

// The handler runs on a thread of its own while the program goes on: it waits for a
// deferred step to end, so the step is never cut, and then cleans up all the same.
TEST_F(ConsoleEvents, AnEventDuringADeferredStepWaitsForItsEnd) {
    if (!cannot_deliver().empty()) {
        GTEST_SKIP() << cannot_deliver();
    }
    scratch_folder dir;
    const fs::path partial = dir / L"partial";
    const fs::path marker = dir / L"step-ended";
    child run(console_child({L"deferred", partial.wstring(), marker.wstring()}));
    ASSERT_EQ(run.line(), "ready");
    ASSERT_TRUE(interrupt_children());
    EXPECT_EQ(run.status_after(event_wait_ms), interrupted_status);
    EXPECT_TRUE(fs::exists(marker)) << "the event cut the step";
    EXPECT_FALSE(fs::exists(partial));
}

// Echo is off while the key is typed and comes back when an event ends the run then.
TEST_F(ConsoleEvents, TheConsoleModeComesBackWhenAnEventEndsTheRun) {
    if (!cannot_deliver().empty()) {
        GTEST_SKIP() << cannot_deliver();
    }
    const console_keyboard keyboard;
    const DWORD before = keyboard.mode();
    const DWORD typed_mode = before | ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
    ASSERT_TRUE(keyboard.set_mode(typed_mode));
    child run(console_child({L"hidden"}));
    ASSERT_EQ(run.line(), "ready");
    EXPECT_EQ(keyboard.mode(), typed_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    ASSERT_TRUE(interrupt_children());
    EXPECT_EQ(run.status_after(event_wait_ms), interrupted_status);
    EXPECT_EQ(keyboard.mode(), typed_mode);
    keyboard.set_mode(before);
}

// A line the program cannot deliver ends the run with status 1, as on Linux, whether its
// standard output is closed or a pipe without a reader; delivered, the help text is the
// same bytes as everywhere, with "\n" line ends.
TEST(WindowsConsoleOutput, ALostLineEndsTheRunWithStatusOneAndADeliveredOneIsExact) {
    scratch_folder dir;
    for (const launch::output where : {launch::output::none, launch::output::pipe_without_reader}) {
        launch how = program({L"-h"}, dir.path(), "");
        how.output_to = where;
        child run(how);
        ASSERT_TRUE(run.started());
        EXPECT_EQ(run.status_after(event_wait_ms), 1U) << static_cast<int>(where);
    }
    child run(program({L"-h"}, dir.path(), ""));
    const std::string help = run.rest();
    EXPECT_EQ(help.rfind("NAME :\n\tQuorvan Block Cipher CBC Mode", 0), 0U) << help;
    EXPECT_EQ(help.find('\r'), std::string::npos) << help;
    EXPECT_TRUE(help.ends_with("Defaut output file name is \"output.bin\"\n")) << help;
    EXPECT_EQ(run.status_after(event_wait_ms), 0U);
}

// The output shows in UTF-8 while the run lasts, and the console gets its own code page
// back whether the run ends by itself or by an event.
TEST_F(ConsoleEvents, TheConsoleShowsUtf8DuringTheRunAndGetsItsCodePageBack) {
    if (!cannot_deliver().empty()) {
        GTEST_SKIP() << cannot_deliver();
    }
    const UINT own_page = GetConsoleOutputCP();
    constexpr UINT legacy_page = 850;
    ASSERT_NE(SetConsoleOutputCP(legacy_page), 0);
    for (const bool by_event : {false, true}) {
        child run(console_child(
            by_event ? std::vector<std::wstring>{L"page"} : std::vector<std::wstring>{L"page", L"exit"},
            launch::output::console));
        EXPECT_EQ(run.line(), std::to_string(CP_UTF8));
        ASSERT_EQ(run.line(), "ready");
        if (by_event) {
            ASSERT_TRUE(interrupt_children());
        }
        EXPECT_EQ(run.status_after(event_wait_ms), by_event ? interrupted_status : 0U);
        EXPECT_EQ(GetConsoleOutputCP(), legacy_page) << (by_event ? "after the event" : "after the exit");
    }
    SetConsoleOutputCP(own_page);
}

// What is typed on the console is read as UTF-16 and handed on as its UTF-8 bytes, a
// character of two units included, so a key is the same bytes as on any other system.  A
// lone surrogate, which a console lets through, goes on as its own three bytes and never
// swallows the character after it.
TEST_F(ConsoleEvents, ATypedLineIsReadAsItsUtf8Bytes) {
    if (!no_console().empty()) {
        GTEST_SKIP() << no_console();
    }
    const struct {
        std::wstring typed;
        std::string bytes;
    } cases[] = {
        {L"k\u00E9y\u65E5\U0001F600 2\r", "k\xC3\xA9y\xE6\x97\xA5\xF0\x9F\x98\x80 2\r"},
        {std::wstring{wchar_t{0xD83D}, L'a', L'\r'},
         "\xED\xA0\xBD"
         "a\r"},
        {std::wstring{wchar_t{0xDE00}, wchar_t{0xD83D}, wchar_t{0xDE00}, L'\r'},
         "\xED\xB8\x80\xF0\x9F\x98\x80\r"},
    };
    const console_keyboard keyboard;
    for (const auto& c : cases) {
        child run(console_child({L"key"}));
        ASSERT_EQ(run.line(), "ready");
        ASSERT_TRUE(keyboard.type(c.typed));
        EXPECT_EQ(run.line(), c.bytes);
        EXPECT_EQ(run.status_after(event_wait_ms), 0U);
    }
}

// The program on a console: "-c" asks for the key twice, unseen, and the key is the UTF-8
// of what was typed, so the same bytes from a pipe decrypt the file.  The console mode is
// as before afterwards.
TEST_F(ConsoleEvents, TheProgramAsksTwiceForAKeyTypedUnseenAndTakesItsUtf8Bytes) {
    if (!no_console().empty()) {
        GTEST_SKIP() << no_console();
    }
    const console_keyboard keyboard;
    const DWORD before = keyboard.mode();
    scratch_folder dir;
    const std::string plaintext = "what the file holds\n";
    const std::unique_ptr<child> encrypt = encryption_at_its_prompt(dir, plaintext);
    EXPECT_EQ(keyboard.mode() & ENABLE_ECHO_INPUT, 0U) << "the key would be shown";
    ASSERT_TRUE(keyboard.type(L"k\u00E9y\U0001F600\r"));
    ASSERT_EQ(encrypt->bytes(std::strlen("\nEnter the key again : ")), "\nEnter the key again : ");
    ASSERT_TRUE(keyboard.type(L"k\u00E9y\U0001F600\r"));
    EXPECT_EQ(encrypt->rest(), "\n\nEncryption done !\n");
    EXPECT_EQ(encrypt->status_after(event_wait_ms), 0U);
    EXPECT_EQ(keyboard.mode(), before);

    child decrypt(program({L"-d", L"plain.qv", L"back.txt"}, dir.path(), "k\xC3\xA9y\xF0\x9F\x98\x80\n"));
    EXPECT_EQ(decrypt.rest(), "Decrypt : plain.qv\nEnter a key : \nDecryption done !\n");
    EXPECT_EQ(decrypt.status_after(event_wait_ms), 0U);
    EXPECT_EQ(read_file(dir / L"back.txt"), plaintext);
}

// Ctrl-C at the key prompt ends the program as interrupted, with the console mode back
// and no output.
TEST_F(ConsoleEvents, CtrlCAtTheProgramsKeyPromptLeavesTheConsoleModeAndNoOutput) {
    if (!cannot_deliver().empty()) {
        GTEST_SKIP() << cannot_deliver();
    }
    const console_keyboard keyboard;
    const DWORD before = keyboard.mode();
    scratch_folder dir;
    const std::unique_ptr<child> encrypt = encryption_at_its_prompt(dir, "some bytes");
    ASSERT_TRUE(interrupt_children());
    EXPECT_EQ(encrypt->status_after(event_wait_ms), interrupted_status);
    EXPECT_EQ(keyboard.mode(), before);
    EXPECT_FALSE(fs::exists(dir / L"plain.qv"));
}

}  // namespace
}  // namespace quorvan::testing
