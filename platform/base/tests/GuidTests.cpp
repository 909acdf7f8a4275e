/*
 * Checks the conversions between GUID text and the 16-byte structure, at compile time through
 * MakeGuid and at run time through the parsing and printing calls. ParseGuid takes either letter
 * case, with or without braces, while printed text is upper case in braces. CLSIDFromString is
 * stricter and fails without braces.
 */
#include <gtest/gtest.h>

#include "kiv/platform/Guid.h"

namespace {

using Kiv::Platform::GuidToString;
using Kiv::Platform::MakeGuid;
using Kiv::Platform::ParseGuid;

TEST(Guid, LayoutMatchesWindowsByteOrder) {
    // Data1..Data3 are little-endian in memory, Data4 is bytes in text order.
    constexpr GUID g = MakeGuid("00112233-4455-6677-8899-AABBCCDDEEFF");
    const std::uint8_t expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // Comparing raw memory instead of fields also catches a wrong field order or padding.
    EXPECT_EQ(0, std::memcmp(&g, expected, 16));
}

TEST(Guid, TextRoundTrip) {
    constexpr GUID g = MakeGuid("0087b00e-75b4-4bbf-adc2-0044495466ee");
    EXPECT_EQ(GuidToString(g), "{0087B00E-75B4-4BBF-ADC2-0044495466EE}");
    auto parsed = ParseGuid(GuidToString(g));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, g);
}

TEST(Guid, ParseRejectsMalformedText) {
    const char* bad[] = {
        "",
        "{0087B00E-75B4-4BBF-ADC2-0044495466EE",   // no closing brace
        "0087B00E-75B4-4BBF-ADC2-0044495466E",     // short
        "0087B00E-75B4-4BBF-ADC2-0044495466EEE",   // long
        "0087B00E+75B4-4BBF-ADC2-0044495466EE",    // wrong separator
        "0087B00G-75B4-4BBF-ADC2-0044495466EE",    // not hex
        "(0087B00E-75B4-4BBF-ADC2-0044495466EE)",  // wrong brackets
    };
    for (const char* text : bad) EXPECT_FALSE(ParseGuid(std::string_view(text))) << text;
    // The plain form has 36 characters; the short and long entries above, with 35 and 37, sit on
    // either side of it.
    EXPECT_TRUE(ParseGuid(std::string_view("0087b00e-75b4-4bbf-adc2-0044495466ee")));
}

TEST(Guid, WindowsShapedConversions) {
    constexpr GUID g = MakeGuid("F86EFF23-1B07-41DA-8000-E3D3902C2B44");
    // 36 characters, two braces and the terminator make 39. The size passed counts characters, not
    // bytes, and the returned count includes the terminator.
    WCHAR buffer[39];
    EXPECT_EQ(StringFromGUID2(g, buffer, 38), 0);  // one short of the terminator
    ASSERT_EQ(StringFromGUID2(g, buffer, 39), 39);
    CLSID back{};
    ASSERT_EQ(CLSIDFromString(buffer, &back), S_OK);
    EXPECT_EQ(back, g);
    EXPECT_TRUE(FAILED(CLSIDFromString(u"F86EFF23-1B07-41DA-8000-E3D3902C2B44", &back)));  // braces required
    EXPECT_EQ(IIDFromString(u"{nonsense}", &back), E_INVALIDARG);
}

}  // namespace
