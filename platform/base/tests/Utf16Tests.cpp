/*
 * Checks UTF-8 and UTF-16 conversion both ways, and that ill-formed input yields U+FFFD instead of
 * failing.
 */
#include <gtest/gtest.h>

#include "kiv/platform/Utf16.h"

namespace {

using Kiv::Platform::Utf16ToUtf8;
using Kiv::Platform::Utf8ToUtf16;

TEST(Utf16, RoundTripsEveryPlane) {
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";  // A é € 🎵
    const std::u16string wide = Utf8ToUtf16(text);
    // U+1F3B5 needs a surrogate pair: less 0x10000 it is 0xF3B5, whose upper bits 0x3C give 0xD83C
    // and lower ten bits 0x3B5 give 0xDFB5.
    EXPECT_EQ(wide, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83C, 0xDFB5}));
    EXPECT_EQ(Utf16ToUtf8(wide), text);
}

TEST(Utf16, InvalidInputBecomesReplacementCharacter) {
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string expected;
    };
    // Each rejected byte yields its own U+FFFD, so the two bytes E2 82 give two.
    const Case cases[] = {
        {"lone continuation", "a\x80" "b", u"a\uFFFDb"},
        {"truncated sequence", "a\xE2\x82", u"a\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected) << c.name;
    // An unpaired surrogate becomes one U+FFFD, and the x after it is kept.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\xEF\xBF\xBD");
}

}  // namespace
