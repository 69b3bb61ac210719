// What an interruption that ends the run leaves behind.
//
// On POSIX systems the interruptions are signals.  A run stopped by a signal still dies
// of it, with the signal's default action, so that whoever started it sees the usual
// status.  Before that, the handler removes every partial file registered here and puts
// back a terminal mode that platform/terminal.h changed.  The handled signals are every
// catchable one whose default action ends the process and that comes from outside the
// running code: SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
// SIGVTALRM, SIGPROF, SIGIO (SIGPOLL), SIGPWR, SIGSTKFLT and the real-time signals.  The
// handler is installed only while something is registered, and never for a signal that
// was ignored when it would be installed (a run under nohup keeps running after a
// hang-up).
//
// Left alone, with their default action:
// - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS report a fault of the instruction
//   the thread was running (a bad address, a breakpoint, a forbidden system call); SIGABRT
//   comes from abort(), a check that found the process broken.  What the handler relies
//   on may be what broke, and the core dump is only useful with the fault's own context.
// - SIGPIPE and SIGXFSZ are ignored for the whole run (ignore_write_signals): the write
//   that raised them then fails with EPIPE or EFBIG, and the command reports it and
//   removes its partial output as for any other failed write.
//
// Everything the POSIX handler touches is prepared at registration, so that it runs only
// async-signal-safe calls: lstat, unlink, tcsetattr, sigaction, pthread_sigmask, raise.
//
// On Windows the interruptions are the console's events: Ctrl-C, Ctrl-Break, the console
// window closed, the user logging off and the system shutting down.  Their handler runs
// on a thread of its own while the others go on, so it first waits for every deferred
// step (interrupts_deferred) to end and lets no new one begin, then removes the
// registered files, puts back the console mode and output code page, and ends the
// process with STATUS_CONTROL_C_EXIT (0xC000013A), the status that the system's own
// handler gives a console program ended by Ctrl-C.  A process started with Ctrl-C ignored is not told of
// it, as a POSIX run under nohup is not of a hang-up.
//
// Registrations are made and withdrawn by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace quorvan {

// A regular file to remove when an interruption ends the process.  `path` must name the
// file itself, not a symbolic link to it; the handler removes it only while that path
// still leads to the same file (`device` and `number` as file_identity holds them), so a
// file put there by someone else is never touched.
class interrupt_removal {
public:
    interrupt_removal() = default;
    interrupt_removal(const std::string& path, std::uint64_t device, std::uint64_t number);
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

// Calls `restore(context)` before an interruption ends the process, while this object
// lives: how platform/terminal.h puts back the terminal mode it changed.  One at a time.
// On POSIX `restore` runs in a signal handler, so it makes async-signal-safe calls only;
// the handler holds SIGTTOU back meanwhile, so that a run in a background process group
// puts the mode back rather than stopping there.
class interrupt_terminal_restore {
public:
    using restore_function = void (*)(const void* context);
    interrupt_terminal_restore(restore_function restore, const void* context);
    ~interrupt_terminal_restore();
    interrupt_terminal_restore(const interrupt_terminal_restore&) = delete;
    interrupt_terminal_restore& operator=(const interrupt_terminal_restore&) = delete;
};

// Holds interruptions back from the calling thread while it lives (on Windows, from the
// whole process); one that arrives meanwhile takes effect when the object goes.  For
// short steps that must not be cut in the middle, never around a wait that can last.
// Steps may nest.
class interrupts_deferred {
public:
    interrupts_deferred();
    ~interrupts_deferred();
    interrupts_deferred(const interrupts_deferred&) = delete;
    interrupts_deferred& operator=(const interrupts_deferred&) = delete;
};

// Ignores SIGPIPE and SIGXFSZ for the rest of the process, so that a write to a pipe
// without a reader, or past the file-size limit, fails with EPIPE or EFBIG instead of
// ending the process in the middle of it (Windows has no such signals: those writes
// fail there by themselves).  Called once, before anything is written.
void ignore_write_signals();

}  // namespace quorvan
