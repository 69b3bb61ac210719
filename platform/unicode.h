// UTF-16 and UTF-8: Windows hands out names, arguments and typed text as UTF-16, and the
// program works in UTF-8 bytes everywhere, as on POSIX.
//
// Lossless both ways for whatever Windows can hold: a lone surrogate, which a Windows
// name may contain, becomes its own three-byte form (as WTF-8 writes it) and back, so
// every name converts back to the name it came from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan {

constexpr bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}
// The character that a high and a low surrogate stand for together.
constexpr char32_t code_point_of_pair(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The UTF-8 of `code_point` (up to 0x10FFFF; a surrogate too) into `out`, which has room
// for 4 bytes; returns how many it wrote.
std::size_t utf8_encode(char32_t code_point, char* out);

std::string utf8_from_utf16(std::u16string_view text);

// Each byte that begins no character (a stray continuation byte, an overlong or cut-off
// sequence, a value past 0x10FFFF) comes out as U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace quorvan
