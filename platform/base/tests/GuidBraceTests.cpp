// GUID text of full length with exactly one wrong brace: the length check
// passes, so only the brace check can refuse it.
#include <gtest/gtest.h>

#include <string>

#include "kiv/platform/Guid.h"

namespace {

TEST(GuidText, ExactlyOneWrongBraceAtFullLengthIsRefused) {
    const char* bad[] = {
        "{0087B00E-75B4-4BBF-ADC2-0044495466EE]",
        "[0087B00E-75B4-4BBF-ADC2-0044495466EE}",
        "{0087B00E-75B4-4BBF-ADC2-0044495466EE{",
        "}0087B00E-75B4-4BBF-ADC2-0044495466EE}",
        "00087B00E-75B4-4BBF-ADC2-0044495466EE}",
        "{0087B00E-75B4-4BBF-ADC2-0044495466EE0",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Kiv::Platform::ParseGuid(std::string_view(text)));
        const std::u16string wide(text, text + std::char_traits<char>::length(text));
        EXPECT_FALSE(Kiv::Platform::ParseGuid(std::u16string_view(wide)));
        CLSID clsid{};
        EXPECT_TRUE(FAILED(CLSIDFromString(wide.c_str(), &clsid)));
    }
    const std::u16string good = u"{0087B00E-75B4-4BBF-ADC2-0044495466EE}";
    EXPECT_TRUE(Kiv::Platform::ParseGuid(std::u16string_view(good)));
}

}  // namespace
