#include "platform/terminal.h"

#include <unistd.h>

namespace quorvan {

bool is_terminal(int fd) {
    return isatty(fd) != 0;
}

hidden_echo::hidden_echo(int fd) : fd_(fd) {
    if (tcgetattr(fd, &mode_) != 0) {
        return;
    }
    restore_on_signal_.emplace(fd, mode_);
    termios quiet = mode_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &quiet);
}

hidden_echo::~hidden_echo() {
    if (restore_on_signal_) {
        tcsetattr(fd_, TCSANOW, &mode_);
    }
}

}  // namespace quorvan
