/*
 * Converts GUIDs between their fields and hexadecimal text, and compares and copies them field by
 * field. Both text forms come from Unbraced, so the braced registry form and the log form cannot
 * drift apart. Parsing collects sixteen bytes in text order first and then assembles the fields
 * from them.
 */
#include "KivGuidText.h"

#include <cstdio>

namespace {
// Returns -1 for a character that is no hex digit, since 0 is a valid digit value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Unbraced(const GUID& g) {
    // 32 digits, 4 hyphens and the terminating zero make 37.
    char text[37];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}
}  // namespace

bool ParseGuidText(std::string_view text, GUID& guid) noexcept {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    std::uint8_t bytes[16];
    std::size_t position = 0;
    for (auto& byte : bytes) {
        if (text[position] == '-') ++position;
        const int high = HexValue(text[position]);
        const int low = HexValue(text[position + 1]);
        if (high < 0 || low < 0) return false;  // a group with a non-hex digit is refused
        byte = static_cast<std::uint8_t>(high * 16 + low);
        position += 2;
    }
    GUID parsed{};
    // The text puts the most significant digits first, so 01020304 is read as bytes 1, 2, 3, 4 and
    // becomes 0x01020304 whatever the byte order of the machine. Data2 and Data3 follow the same
    // rule, while Data4 is a plain byte sequence.
    parsed.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
                   bytes[3];
    parsed.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    parsed.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) parsed.Data4[i] = bytes[8 + i];
    guid = parsed;
    return true;
}

std::string GuidToBracedText(const GUID& guid) {
    std::string text(1, '{');
    text.append(Unbraced(guid)).push_back('}');
    return text;
}

std::u16string GuidToLogText(const GUID& guid) {
    const std::string text = Unbraced(guid);
    // The text is pure ASCII, so widening it character by character gives valid UTF-16.
    return std::u16string(text.begin(), text.end());
}

bool GuidEquals(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

GUID& CopyGuid(GUID& destination, const GUID& source) noexcept {
    destination.Data1 = source.Data1;
    destination.Data2 = source.Data2;
    destination.Data3 = source.Data3;
    for (int i = 0; i < 8; ++i) destination.Data4[i] = source.Data4[i];
    return destination;
}
