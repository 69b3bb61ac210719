// Command lines for the children that the Windows tests start: the harness's runs of the
// program (child_process_win32.cpp) and the console tests' children.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

namespace quorvan::testing {

// `utf8` in UTF-16; throws when it is no UTF-8.
inline std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length <= 0) {
        throw std::runtime_error("MultiByteToWideChar of an argument failed: Windows error " +
                                 std::to_string(GetLastError()));
    }
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), length);
    return out;
}

// Appends `arg` so that the C runtime's parser of the child (and CommandLineToArgvW) gives
// it back whole: quoted when it is empty or holds a space, a tab or a quote; a quote
// escaped by a backslash, and the backslashes before a quote (or before the closing one)
// doubled.
inline void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) {
        line += L' ';
    }
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

}  // namespace quorvan::testing
