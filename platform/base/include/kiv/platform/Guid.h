// GUID text in the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/Types.h"

namespace Kiv::Platform {

// Upper-case hex, with braces.
std::string GuidToString(const GUID& guid);
std::u16string GuidToU16String(const GUID& guid);

// Accepts the braced or bare 36-character form, either case; nothing else.
std::optional<GUID> ParseGuid(std::string_view text);
std::optional<GUID> ParseGuid(std::u16string_view text);

// A GUID from its text at compile time (for tables of interface ids).
consteval GUID MakeGuid(const char (&text)[37]) {
    auto hex = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        throw "bad hex digit in GUID text";
    };
    auto read = [&](int from, int digits) {
        unsigned long long v = 0;
        for (int i = 0; i < digits; ++i) v = (v << 4) | hex(text[from + i]);
        return v;
    };
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') throw "bad GUID text";
    GUID g{};
    g.Data1 = static_cast<std::uint32_t>(read(0, 8));
    g.Data2 = static_cast<std::uint16_t>(read(9, 4));
    g.Data3 = static_cast<std::uint16_t>(read(14, 4));
    g.Data4[0] = static_cast<std::uint8_t>(read(19, 2));
    g.Data4[1] = static_cast<std::uint8_t>(read(21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(read(24 + 2 * i, 2));
    return g;
}

}  // namespace Kiv::Platform

// Windows-shaped conversions. StringFromGUID2 returns the characters written
// including the terminator, or 0 when the buffer is too small.
int StringFromGUID2(REFGUID guid, WCHAR* buffer, int capacity) noexcept;
HRESULT CLSIDFromString(const WCHAR* text, CLSID* clsid) noexcept;
HRESULT IIDFromString(const WCHAR* text, IID* iid) noexcept;
