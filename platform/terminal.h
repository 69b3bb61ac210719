// The terminal a key is typed on: whether there is one, and typing on it unseen.
#pragma once

#include <termios.h>

#include <optional>

#include "platform/interrupt.h"

namespace quorvan {

// Whether `fd` is a terminal.
bool is_terminal(int fd);

// Turns echo off on the terminal `fd` for its lifetime and puts the mode back after it,
// also when a signal ends the process meanwhile (the shared handler of platform/interrupt.h
// puts it back before the process dies of the signal).  Changes nothing when the mode of
// `fd` cannot be read.
class hidden_echo {
public:
    explicit hidden_echo(int fd);
    ~hidden_echo();
    hidden_echo(const hidden_echo&) = delete;
    hidden_echo& operator=(const hidden_echo&) = delete;

private:
    int fd_;
    termios mode_{};
    std::optional<interrupt_terminal_restore> restore_on_signal_;
};

}  // namespace quorvan
