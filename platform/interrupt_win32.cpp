#include "platform/interrupt.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/console_win32.h"
#include "platform/descriptors.h"
#include "platform/descriptors_win32.h"
#include "platform/files.h"
#include "platform/interrupt_registry.h"

namespace quorvan {
namespace {

// Held shared by every deferred step and exclusively by the handler, which so waits
// for the steps under way and lets no new one begin before the process ends.
SRWLOCK g_steps = SRWLOCK_INIT;
// Deferred steps may nest; only the outermost one of a thread takes the lock, as a
// thread that took it shared twice could wait forever behind the handler.
thread_local int t_deferred_depth = 0;

// What the system's own handler ends a console program with on Ctrl-C: the status a
// run stopped from the console has on Windows, as dying of the signal is on POSIX.
constexpr UINT interrupted_status = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;  // not ours: the next handler decides
    }
    AcquireSRWLockExclusive(&g_steps);
    interrupt_registry::clean_up();
    console::put_back_page();
    // Nothing of the program runs after the cleanup: no exit handlers, no flushing of
    // half a line, exactly as a process killed by a signal.
    TerminateProcess(GetCurrentProcess(), interrupted_status);
    return TRUE;
}

// Installed once and kept: with nothing registered the handler ends the process just as
// the system's would, and it must be in place for a deferred step to hold Ctrl-C back
// even when no file is registered.
void install_once() {
    static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    (void)installed;
}

}  // namespace

void interrupt_registry::install_handler() {
    install_once();
}

void interrupt_registry::remove_handler() {}

void interrupt_registry::remove_if_same(const char* path, std::uint64_t device, std::uint64_t number) {
    // The name itself, never what a link there leads to, through the layer's names (the
    // long form past MAX_PATH); shared with every other open of it, which this process
    // may hold.
    native_file file = native_files::open_wide(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                               FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == no_file) {
        return;
    }
    const std::optional<file_facts> facts = native_files::facts_of(file);
    if (facts && facts->regular && facts->identity == file_identity{device, number} &&
        !native_files::is_reparse_point(file)) {
        native_files::delete_on_close(file, true);
    }
    native_files::close_checked(file);
}

interrupts_deferred::interrupts_deferred() {
    install_once();
    if (t_deferred_depth++ == 0) {
        AcquireSRWLockShared(&g_steps);
    }
}

interrupts_deferred::~interrupts_deferred() {
    if (--t_deferred_depth == 0) {
        ReleaseSRWLockShared(&g_steps);
    }
}

// A write to a pipe without a reader fails with ERROR_NO_DATA, and Windows has no
// file-size signal: there is nothing to ignore.
void ignore_write_signals() {}

}  // namespace quorvan
