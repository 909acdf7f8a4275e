/*
 * Converts a KivUuid to and from its text and 16-byte forms, and provides the helpers for version
 * prefixes and for cutting text at a separator. Both forms hold Data1, Data2 and Data3 with the
 * most significant byte first and then Data4 as it stands, so digits and bytes read alike from
 * left to right. The text parser builds on SplitString, and the stream operator on the text
 * writer. Input of the wrong shape ends in a KivAppException, never in a partly filled result.
 */
#include "kiv/hub-core/StateTopic.h"

#include "kiv/hub-core/KivAppException.h"

#include <cstdio>
#include <ostream>

std::string GetTopicVersionPrefix(std::int32_t version)
{
    std::string prefix = "v";
    prefix += std::to_string(version);
    return prefix;
}

// The pieces are views into text, so its characters must outlive the result. Empty pieces are
// kept: "a--b" cut at '-' gives "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string_view> SplitString(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        // After a trailing separator start equals the text's size, which find and substr both
        // accept, so a last empty piece follows.
        start = end + 1;
    }
}

// Shifting makes the result independent of the host's byte order: Data1 0x12FB5B40 gives 12 FB 5B
// 40. GetKivUuidForByteArray is the inverse.
std::array<std::uint8_t, 16> SwapUuidByteOrder(const KivUuid& uuid)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = static_cast<std::uint8_t>(uuid.Data1 >> 24);
    bytes[1] = static_cast<std::uint8_t>(uuid.Data1 >> 16);
    bytes[2] = static_cast<std::uint8_t>(uuid.Data1 >> 8);
    bytes[3] = static_cast<std::uint8_t>(uuid.Data1);
    bytes[4] = static_cast<std::uint8_t>(uuid.Data2 >> 8);
    bytes[5] = static_cast<std::uint8_t>(uuid.Data2);
    bytes[6] = static_cast<std::uint8_t>(uuid.Data3 >> 8);
    bytes[7] = static_cast<std::uint8_t>(uuid.Data3);
    for (int i = 0; i < 8; ++i) {
        bytes[8 + i] = uuid.Data4[i];
    }
    return bytes;
}

std::ostream& operator<<(std::ostream& stream, const KivUuid& uuid)
{
    // Written as one piece of text, so the stream's flags and fill stay untouched.
    return stream << KivAppUtils::GetTextStringForUuid(uuid);
}

namespace KivAppUtils {

std::string GetTextStringForUuid(const KivUuid& uuid)
{
    // 32 digits, 4 hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(uuid.Data1), static_cast<unsigned>(uuid.Data2),
                  static_cast<unsigned>(uuid.Data3), uuid.Data4[0], uuid.Data4[1], uuid.Data4[2],
                  uuid.Data4[3], uuid.Data4[4], uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
    return std::string(text, 36);
}

namespace {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

[[noreturn]] void ThrowBadUuidText()
{
    throw KivAppException("KivAppUtils::GetUuidForTextString UUID is not in the correct format");
}

// Callers check the length first, as digits beyond the sixteenth would push the leading ones out.
std::uint64_t ReadHex(std::string_view digits)
{
    std::uint64_t value = 0;
    for (char c : digits) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            ThrowBadUuidText();
        }
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

KivUuid GetUuidForTextString(std::string_view text)
{
    const std::vector<std::string_view> pieces = SplitString(text, '-');
    static constexpr std::size_t kLengths[5] = {8, 4, 4, 4, 12};
    if (pieces.size() != 5) {
        ThrowBadUuidText();
    }
    for (std::size_t i = 0; i < 5; ++i) {
        if (pieces[i].size() != kLengths[i]) {
            ThrowBadUuidText();
        }
    }
    KivUuid uuid;
    uuid.Data1 = static_cast<std::uint32_t>(ReadHex(pieces[0]));
    uuid.Data2 = static_cast<std::uint16_t>(ReadHex(pieces[1]));
    uuid.Data3 = static_cast<std::uint16_t>(ReadHex(pieces[2]));
    // Data4 spans the last two groups: B007 and 6988E058AC12 join up and are read in pairs as B0,
    // 07, 69 and so on.
    const std::string tail = std::string(pieces[3]) + std::string(pieces[4]);
    for (int i = 0; i < 8; ++i) {
        uuid.Data4[i] = static_cast<std::uint8_t>(ReadHex(std::string_view(tail).substr(2 * i, 2)));
    }
    return uuid;
}

KivUuid GetKivUuidForByteArray(const std::uint8_t* pByteArray, std::size_t length)
{
    if (pByteArray == nullptr || length != 16) {
        throw KivAppException("KivAppUtils::GetKivUuidForByteArray pByteArray should be 16 bytes long");
    }
    KivUuid uuid;
    // Widened before shifting, as a promoted int would take a top byte of 0x80 or more into its
    // sign bit.
    uuid.Data1 = (std::uint32_t{pByteArray[0]} << 24) | (std::uint32_t{pByteArray[1]} << 16) |
                 (std::uint32_t{pByteArray[2]} << 8) | std::uint32_t{pByteArray[3]};
    uuid.Data2 = static_cast<std::uint16_t>((pByteArray[4] << 8) | pByteArray[5]);
    uuid.Data3 = static_cast<std::uint16_t>((pByteArray[6] << 8) | pByteArray[7]);
    for (int i = 0; i < 8; ++i) {
        uuid.Data4[i] = pByteArray[8 + i];
    }
    return uuid;
}

}  // namespace KivAppUtils
