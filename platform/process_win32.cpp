#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <string_view>

#include "platform/console_win32.h"
#include "platform/interrupt_registry.h"
#include "platform/unicode.h"

namespace quorvan {
namespace {

// The output code page the console had before this run; 0: the run changed none.
std::atomic<UINT> g_console_page{0};

void put_back_at_exit() {
    console::put_back_page();
}

}  // namespace

void* console::console_of(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (fd < 0) {
        return nullptr;
    }
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) {
        return nullptr;
    }
    return handle;
}

void console::put_back_page() {
    const UINT page = g_console_page.exchange(0);
    if (page != 0) {
        SetConsoleOutputCP(page);
    }
}

command_arguments::command_arguments(int argc, char** argv) : count_(argc), values_(argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return;
    }
    try {
        converted_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows' wide characters are UTF-16");
            converted_.push_back(utf8_from_utf16(
                std::u16string_view(reinterpret_cast<const char16_t*>(wide[i]), std::wcslen(wide[i]))));
        }
        pointers_.reserve(converted_.size() + 1);
        for (const std::string& text : converted_) {
            pointers_.push_back(text.c_str());
        }
        pointers_.push_back(nullptr);
        count_ = count;
        values_ = pointers_.data();
    } catch (const std::bad_alloc&) {
        converted_.clear();
        pointers_.clear();
    }
    LocalFree(static_cast<HLOCAL>(wide));
}

void standard_streams_carry_bytes() {
    // A stream that is closed has no descriptor to set; its writes fail as they would.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // A console shows the bytes in its output code page: in UTF-8 a file name shows as
    // itself.  The console is the user's after the run, so its page goes back at the exit
    // and when an interruption ends the run (the handler is installed for that).
    if (console::console_of(stdout) == nullptr) {
        return;
    }
    const UINT page = GetConsoleOutputCP();
    if (page == 0 || page == CP_UTF8) {
        return;
    }
    interrupt_registry::install_handler();
    if (std::atexit(put_back_at_exit) != 0) {
        return;
    }
    // Known before it changes, so that no interruption finds it changed and unrecorded.
    g_console_page.store(page);
    if (SetConsoleOutputCP(CP_UTF8) == 0) {
        g_console_page.store(0);
    }
}

void keep_memory_private() {
    // PROCESS_DUP_HANDLE too: a copy of the process's own pseudo-handle, taken through
    // it, would be a handle with every right.
    constexpr DWORD denied = PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION |
                             PROCESS_CREATE_THREAD | PROCESS_DUP_HANDLE | WRITE_DAC | WRITE_OWNER;
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    BYTE owner_rights[SECURITY_MAX_SID_SIZE];
    DWORD everyone_size = sizeof everyone;
    DWORD owner_rights_size = sizeof owner_rights;
    if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyone_size) ||
        !CreateWellKnownSid(WinCreatorOwnerRightsSid, nullptr, owner_rights, &owner_rights_size)) {
        return;
    }
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &current, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    EXPLICIT_ACCESSW entries[2] = {};
    entries[0].grfAccessPermissions = denied;
    entries[0].grfAccessMode = DENY_ACCESS;
    entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    // An entry for the owner's rights replaces the owner's implicit READ_CONTROL and
    // WRITE_DAC: the user could otherwise open the process to rewrite this DACL.
    entries[1].grfAccessPermissions = READ_CONTROL;
    entries[1].grfAccessMode = GRANT_ACCESS;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(owner_rights);
    PACL restricted = nullptr;
    if (SetEntriesInAclW(2, entries, current, &restricted) == ERROR_SUCCESS) {
        SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        restricted, nullptr);
        LocalFree(restricted);
    }
    LocalFree(descriptor);
}

}  // namespace quorvan
