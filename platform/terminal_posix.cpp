#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/interrupt.h"

namespace quorvan {

struct hidden_echo::saved_mode {
    int fd = -1;
    termios mode{};
    std::unique_ptr<interrupt_terminal_restore> restore_on_signal;
};

struct console_reader::console_state {};

namespace {

// Runs in the signal handler: tcsetattr is async-signal-safe.
void put_back(const void* context) {
    const auto* saved = static_cast<const hidden_echo::saved_mode*>(context);
    tcsetattr(saved->fd, TCSANOW, &saved->mode);
}

}  // namespace

bool is_terminal(std::FILE* in) {
    return isatty(fileno(in)) != 0;
}

hidden_echo::hidden_echo(std::FILE* in) {
    auto saved = std::make_unique<saved_mode>();
    saved->fd = fileno(in);
    if (saved->fd < 0 || tcgetattr(saved->fd, &saved->mode) != 0) {
        return;
    }
    saved->restore_on_signal = std::make_unique<interrupt_terminal_restore>(put_back, saved.get());
    termios quiet = saved->mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(saved->fd, TCSANOW, &quiet);
    saved_ = std::move(saved);
}

hidden_echo::~hidden_echo() {
    if (saved_) {
        tcsetattr(saved_->fd, TCSANOW, &saved_->mode);
    }
}

// A terminal's bytes come as the terminal sends them, the key's UTF-8 bytes on a UTF-8
// terminal, so the reader needs no state of its own.  Each byte is read on its own, past
// the stream's buffer, which would keep a copy of the whole line.
console_reader::console_reader(std::FILE* in) : in_(in) {}

console_reader::~console_reader() = default;

bool console_reader::next(std::uint8_t& into) {
    const int fd = fileno(in_);
    for (;;) {
        const ssize_t got = read(fd, &into, 1);
        if (got == 1) {
            return true;
        }
        if (got == 0) {
            return false;
        }
        if (errno != EINTR) {
            failed_ = true;
            return false;
        }
    }
}

void console_reader::put_back() {
    lseek(fileno(in_), -1, SEEK_CUR);  // refused (ESPIPE) where nothing can be unread
}

}  // namespace quorvan
