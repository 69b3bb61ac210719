// What SIGINT, SIGTERM and SIGHUP leave behind.
//
// A run stopped by one of these signals still dies of it, with the signal's default
// action, so that whoever started it sees the usual status.  Before that, the handler
// removes every partial file registered here and puts back a terminal mode that key entry
// had changed.  The handler is installed only while something is registered, and never
// for a signal that was ignored when it would be installed (a run under nohup keeps
// running after a hang-up).
//
// Everything the handler touches is prepared at registration, so that it runs only
// async-signal-safe calls: lstat, unlink, tcsetattr, sigaction, pthread_sigmask, raise.
// Registrations are made and withdrawn by one thread at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <string>

namespace quorvan {

// A regular file to remove when a signal ends the process.  `path` must name the file
// itself, not a symbolic link to it; the handler removes it only while that path still
// leads to the file (device, inode), so a file put there by someone else is never touched.
class interrupt_removal {
public:
    interrupt_removal() = default;
    interrupt_removal(const std::string& path, dev_t device, ino_t inode);
    interrupt_removal(interrupt_removal&& other) noexcept;
    interrupt_removal& operator=(interrupt_removal&& other) noexcept;
    interrupt_removal(const interrupt_removal&) = delete;
    interrupt_removal& operator=(const interrupt_removal&) = delete;
    // Withdraws the registration: the file stays whatever happens next.
    ~interrupt_removal();
    void withdraw();

private:
    int slot_ = -1;  // -1: nothing registered (none asked for, or the table was full)
};

// Puts `mode` back on the terminal `fd` if a signal ends the process while this object
// lives.  One terminal at a time.
class interrupt_terminal_restore {
public:
    interrupt_terminal_restore(int fd, const termios& mode);
    ~interrupt_terminal_restore();
    interrupt_terminal_restore(const interrupt_terminal_restore&) = delete;
    interrupt_terminal_restore& operator=(const interrupt_terminal_restore&) = delete;
};

// Holds the three signals back from the calling thread while it lives; one that arrives
// meanwhile takes effect when the object goes.  For short steps that must not be cut in
// the middle, never around a wait that can last.
class interrupts_deferred {
public:
    interrupts_deferred();
    ~interrupts_deferred();
    interrupts_deferred(const interrupts_deferred&) = delete;
    interrupts_deferred& operator=(const interrupts_deferred&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace quorvan
