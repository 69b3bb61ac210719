#include "platform/terminal.h"

#include <io.h>
#include <windows.h>

#include <cstdint>

#include "platform/console_win32.h"
#include "platform/interrupt.h"
#include "platform/secure_zero.h"
#include "platform/unicode.h"

namespace quorvan {

struct hidden_echo::saved_mode {
    HANDLE console = nullptr;
    DWORD mode = 0;
    std::unique_ptr<interrupt_terminal_restore> restore_on_interrupt;
};

// A console hands out UTF-16 units; a character of two (a surrogate pair) is whole only
// after the second, and its UTF-8 bytes go out one at a time.  Every unit, code point and
// byte of a typed key is held here and nowhere else, and zeroed when the reader goes.
struct console_reader::console_state {
    HANDLE console = nullptr;
    wchar_t unit = 0;    // what ReadConsoleW wrote last
    char16_t first = 0;  // the first unit of the character being read
    char32_t code_point = 0;
    char bytes[4] = {};
    std::size_t count = 0;  // bytes[next_byte..count) are still to hand out
    std::size_t next_byte = 0;
    char16_t held = 0;   // a unit read ahead of its turn; 0: none
    bool ended = false;  // the input ended or a read failed: every later read ends too
    bool failed = false;
    ~console_state() { secure_zero(this, sizeof *this); }
};

namespace {

// The handle behind `in`, for reading it past the C runtime's buffer.
HANDLE handle_behind(std::FILE* in) {
    const int fd = _fileno(in);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Runs on the handler's thread as the process ends.
void put_back(const void* context) {
    const auto* saved = static_cast<const hidden_echo::saved_mode*>(context);
    SetConsoleMode(saved->console, saved->mode);
}

// Ctrl-Z at the console ends the input, as the C runtime's text mode has it.
constexpr char16_t end_of_input = 0x1A;

// The next UTF-16 unit typed, into state.unit; false at the end of the input or on a
// failed read.
bool read_unit(console_reader::console_state& state) {
    while (!state.ended) {
        DWORD got = 0;
        if (ReadConsoleW(state.console, &state.unit, 1, &got, nullptr) == 0) {
            // Ctrl-C aborts the read: the handler ends the process, or, where Ctrl-C is
            // ignored, the read goes on.
            if (GetLastError() == ERROR_OPERATION_ABORTED) {
                continue;
            }
            state.failed = true;
            state.ended = true;
            return false;
        }
        if (got == 0) {
            continue;  // as above, from a console that reports the abort as no input
        }
        if (state.unit == end_of_input) {
            state.ended = true;
            return false;
        }
        return true;
    }
    return false;
}

// Reads the next character into state.bytes; false at the end of the input.
bool read_character(console_reader::console_state& state) {
    state.first = state.held;
    state.held = 0;
    if (state.first == 0) {
        if (!read_unit(state)) {
            return false;
        }
        state.first = static_cast<char16_t>(state.unit);
    }
    state.code_point = state.first;
    if (is_high_surrogate(state.first) && read_unit(state)) {
        const auto second = static_cast<char16_t>(state.unit);
        if (is_low_surrogate(second)) {
            state.code_point = code_point_of_pair(state.first, second);
        } else {
            state.held = second;  // a lone high surrogate goes out as it is
        }
    }
    state.count = utf8_encode(state.code_point, state.bytes);
    state.next_byte = 0;
    return true;
}

}  // namespace

bool is_terminal(std::FILE* in) {
    return console::console_of(in) != nullptr;
}

hidden_echo::hidden_echo(std::FILE* in) {
    auto saved = std::make_unique<saved_mode>();
    saved->console = console::console_of(in);
    if (saved->console == nullptr || GetConsoleMode(saved->console, &saved->mode) == 0) {
        return;
    }
    saved->restore_on_interrupt = std::make_unique<interrupt_terminal_restore>(put_back, saved.get());
    // Line input and Ctrl-C as an event stay; only the echo goes.
    SetConsoleMode(saved->console, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    saved_ = std::move(saved);
}

hidden_echo::~hidden_echo() {
    if (saved_) {
        SetConsoleMode(saved_->console, saved_->mode);
    }
}

console_reader::console_reader(std::FILE* in) : in_(in) {
    if (const HANDLE console = console::console_of(in)) {
        console_ = std::make_unique<console_state>();
        console_->console = console;
    }
}

console_reader::~console_reader() = default;

bool console_reader::next(std::uint8_t& into) {
    if (console_) {
        if (console_->next_byte == console_->count && !read_character(*console_)) {
            failed_ = console_->failed;
            return false;
        }
        into = static_cast<std::uint8_t>(console_->bytes[console_->next_byte++]);
        return true;
    }
    // A pipe or a file, byte by byte past the C runtime's buffer, in binary mode as the
    // standard streams are: the bytes as they come.
    DWORD got = 0;
    if (ReadFile(handle_behind(in_), &into, 1, &got, nullptr) == 0) {
        // A pipe whose writer has gone is at its end, as the C runtime has it.
        failed_ = GetLastError() != ERROR_BROKEN_PIPE;
        return false;
    }
    return got == 1;
}

void console_reader::put_back() {
    const HANDLE handle = handle_behind(in_);
    if (!console_ && GetFileType(handle) == FILE_TYPE_DISK) {
        LARGE_INTEGER back{};
        back.QuadPart = -1;
        SetFilePointerEx(handle, back, nullptr, FILE_CURRENT);
    }
}

}  // namespace quorvan
