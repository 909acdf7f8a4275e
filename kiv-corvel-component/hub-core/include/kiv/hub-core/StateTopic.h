// Shared rules of topic texts and the UUID text and byte forms used in topics
// and msgpack values.
#pragma once

#include "kiv/hub-core/KivUuid.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// "v" followed by the version in decimal ("v0", "v1", "v-1").
std::string GetTopicVersionPrefix(std::int32_t version);

// Cuts `text` at every `separator`; empty pieces stay, so "v0/tuning/" gives
// "v0", "tuning" and "". The views point into `text`.
std::vector<std::string_view> SplitString(std::string_view text, char separator);

// The 16 bytes of `uuid` in big-endian order (Data1, Data2, Data3 most
// significant byte first, Data4 as it is).
std::array<std::uint8_t, 16> SwapUuidByteOrder(const KivUuid& uuid);

// Upper-case 8-4-4-4-12 hexadecimal without braces; restores the stream's
// format flags and fill character.
std::ostream& operator<<(std::ostream& stream, const KivUuid& uuid);

namespace KivAppUtils {

// 36 characters, upper case, no braces.
std::string GetTextStringForUuid(const KivUuid& uuid);

// Reads the 8-4-4-4-12 form in either case; throws KivAppException otherwise.
KivUuid GetUuidForTextString(std::string_view text);

// Reads 16 big-endian bytes; throws KivAppException for any other length.
KivUuid GetKivUuidForByteArray(const std::uint8_t* pByteArray, std::size_t length);

}  // namespace KivAppUtils
