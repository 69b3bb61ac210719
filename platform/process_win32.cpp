#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <new>
#include <string_view>

#include "platform/unicode.h"

namespace quorvan {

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
}

}  // namespace quorvan
