/*
 * Converts GUIDs to and from text. One template parses both narrow and UTF-16 input, and one
 * formatter produces the narrow text that the UTF-16 variants widen. The Windows-shaped functions
 * sit on top, adding null and size checks and turning results into counts or HRESULTs.
 */
#include "kiv/platform/Guid.h"

#include <cstdio>

#include "kiv/platform/Utf16.h"

namespace Kiv::Platform {

std::string GuidToString(const GUID& g) {
    // 32 digits, 4 dashes and 2 braces make 38 characters, plus the terminator; StringFromGUID2
    // requires the same 39.
    char text[39];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::u16string GuidToU16String(const GUID& guid) {
    std::string text = GuidToString(guid);
    // Widening unit by unit is correct because the text is pure ASCII.
    return std::u16string(text.begin(), text.end());
}

namespace {

// Takes char32_t so that both character widths fit without truncation; a UTF-16 unit such as
// U+0130 cannot pass for the digit '0'.
int HexValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <typename Char>
std::optional<GUID> Parse(std::basic_string_view<Char> text) {
    // The length alone selects the form: 38 characters must have both braces, which are stripped,
    // and anything else must be exactly 36.
    if (text.size() == 38) {
        if (text.front() != Char('{') || text.back() != Char('}')) return std::nullopt;
        text = text.substr(1, 36);
    }
    if (text.size() != 36) return std::nullopt;
    std::uint8_t bytes[16];
    int nibbles = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != Char('-')) return std::nullopt;
            continue;
        }
        const int v = HexValue(static_cast<char32_t>(text[i]));
        if (v < 0) return std::nullopt;
        // The first digit of a pair assigns the byte and the second ORs into it, so the array
        // needs no initialization. The 36 characters less 4 dashes give 32 digits, filling all 16
        // bytes.
        if (nibbles % 2 == 0)
            bytes[nibbles / 2] = static_cast<std::uint8_t>(v << 4);
        else
            bytes[nibbles / 2] |= static_cast<std::uint8_t>(v);
        ++nibbles;
    }
    GUID g{};
    // Bytes are in text order, highest first, so shifting gives the right integer on any byte
    // order: "12345678" becomes 0x12345678. Data4 is a byte array and is copied as it stands.
    g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

}  // namespace

std::optional<GUID> ParseGuid(std::string_view text) { return Parse(text); }
std::optional<GUID> ParseGuid(std::u16string_view text) { return Parse(text); }

}  // namespace Kiv::Platform

int StringFromGUID2(REFGUID guid, WCHAR* buffer, int capacity) noexcept {
    if (buffer == nullptr || capacity < 39) return 0;
    const std::string text = Kiv::Platform::GuidToString(guid);
    for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<WCHAR>(text[i]);
    buffer[text.size()] = 0;
    return static_cast<int>(text.size() + 1);
}

HRESULT CLSIDFromString(const WCHAR* text, CLSID* clsid) noexcept {
    if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
    const std::u16string_view view(text, Kiv::Platform::U16Length(text));
    // Stricter than ParseGuid: the bare 36-character form is refused here. On failure *clsid is
    // left untouched.
    if (view.size() != 38) return MakeHResult(0x800401F3u);  // CO_E_CLASSSTRING
    auto parsed = Kiv::Platform::ParseGuid(view);
    if (!parsed) return MakeHResult(0x800401F3u);
    *clsid = *parsed;
    return S_OK;
}

HRESULT IIDFromString(const WCHAR* text, IID* iid) noexcept {
    const HRESULT hr = CLSIDFromString(text, iid);
    // Callers see a malformed string as E_INVALIDARG, the same code as for a null argument.
    return hr == MakeHResult(0x800401F3u) ? E_INVALIDARG : hr;
}
