#include "platform/interrupt.h"

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/console_win32.h"
#include "platform/interrupt_registry.h"
#include "platform/unicode.h"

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

void interrupt_registry::remove_if_same(const char* path, std::uint64_t device, std::uint64_t inode) {
    const std::u16string name = utf16_from_utf8(path);
    // The name itself, never what a link there leads to; shared with every other open
    // of it, which this process may hold.
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()), DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same =
        GetFileInformationByHandle(file, &info) != 0 &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        info.dwVolumeSerialNumber == device &&
        ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == inode;
    if (same) {
        FILE_DISPOSITION_INFO remove{};
        remove.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    }
    CloseHandle(file);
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
