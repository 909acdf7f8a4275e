// UTF-16 text (the platform's wide strings) and conversions to and from UTF-8.
// Invalid sequences convert to U+FFFD, as the platform's converters do.
#pragma once

#include <string>
#include <string_view>

namespace Kiv::Platform {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Length of a null-terminated UTF-16 string.
std::size_t U16Length(const char16_t* text) noexcept;

}  // namespace Kiv::Platform
