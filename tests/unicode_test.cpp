// UTF-16 to UTF-8 and back, as Windows names, arguments and typed keys take it.
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvan::testing {
namespace {

struct conversion_case {
    const char* what;
    std::u16string utf16;
    std::string utf8;
};

// Every width of UTF-8, a pair of surrogates, and the lone surrogates that a Windows name
// may hold, which must survive the way there and back.
const conversion_case conversions[] = {
    {"ASCII", u"notes.txt", "notes.txt"},
    {"two bytes", u"caf\u00E9", "caf\xC3\xA9"},
    {"three bytes", u"\u65E5\u672C.bin", "\xE6\x97\xA5\xE6\x9C\xAC.bin"},
    {"a pair of surrogates", u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"a lone high surrogate", std::u16string{u'a', char16_t{0xD800}, u'b'},
     "a\xED\xA0\x80"
     "b"},
    {"a lone low surrogate", std::u16string{char16_t{0xDC00}, u'a'},
     "\xED\xB0\x80"
     "a"},
    {"a high surrogate at the end", std::u16string{u'a', char16_t{0xDBFF}}, "a\xED\xAF\xBF"},
    {"the empty text", u"", ""},
};

TEST(Unicode, NamesConvertToUtf8AndBackUnchanged) {
    for (const conversion_case& c : conversions) {
        EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8) << c.what;
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << c.what;
    }
}

TEST(Unicode, BytesThatBeginNoCharacterBecomeReplacementCharacters) {
    const struct {
        const char* what;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"a stray continuation byte",
         "a\x80"
         "b",
         u"a\uFFFD"
         "b"},
        {"an overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"a cut-off sequence", "\xE6\x97", u"\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a sequence cut by ASCII",
         "\xE6"
         "a",
         u"\uFFFD"
         "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << c.what;
    }
}

}  // namespace
}  // namespace quorvan::testing
