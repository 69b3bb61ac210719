#include "platform/terminal.h"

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
// after the second, and its UTF-8 bytes go out one at a time.
struct console_reader::console_state {
    HANDLE console = nullptr;
    char bytes[4] = {};
    std::size_t count = 0;  // bytes[next_byte..count) are still to hand out
    std::size_t next_byte = 0;
    char16_t held = 0;   // a unit read ahead of its turn; 0: none
    bool ended = false;  // the input ended or a read failed: every later read ends too
    bool failed = false;
    ~console_state() { secure_zero(this, sizeof *this); }
};

namespace {

// Runs on the handler's thread as the process ends.
void put_back(const void* context) {
    const auto* saved = static_cast<const hidden_echo::saved_mode*>(context);
    SetConsoleMode(saved->console, saved->mode);
}

// Ctrl-Z at the console ends the input, as the C runtime's text mode has it.
constexpr char16_t end_of_input = 0x1A;

// The next UTF-16 unit typed; false at the end of the input or on a failed read.
bool read_unit(console_reader::console_state& state, char16_t& unit) {
    while (!state.ended) {
        wchar_t c = 0;
        DWORD got = 0;
        if (ReadConsoleW(state.console, &c, 1, &got, nullptr) == 0) {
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
        if (c == end_of_input) {
            state.ended = true;
            return false;
        }
        unit = static_cast<char16_t>(c);
        return true;
    }
    return false;
}

// Reads the next character into state.bytes; false at the end of the input.
bool read_character(console_reader::console_state& state) {
    char16_t first = state.held;
    state.held = 0;
    if (first == 0 && !read_unit(state, first)) {
        return false;
    }
    char32_t code_point = first;
    if (is_high_surrogate(first)) {
        char16_t second = 0;
        if (read_unit(state, second)) {
            if (is_low_surrogate(second)) {
                code_point = code_point_of_pair(first, second);
            } else {
                state.held = second;  // a lone high surrogate goes out as it is
            }
        }
    }
    state.count = utf8_encode(code_point, state.bytes);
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

int console_reader::next() {
    if (!console_) {
        return std::getc(in_);
    }
    if (console_->next_byte == console_->count && !read_character(*console_)) {
        return EOF;
    }
    return static_cast<unsigned char>(console_->bytes[console_->next_byte++]);
}

void console_reader::put_back(int c) {
    if (!console_ && c != EOF) {
        std::ungetc(c, in_);
    }
}

bool console_reader::failed() const {
    return console_ ? console_->failed : std::ferror(in_) != 0;
}

}  // namespace quorvan
