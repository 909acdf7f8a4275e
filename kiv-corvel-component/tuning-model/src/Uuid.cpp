/*
 * Wraps the binding's string type and converts its text to a KivUuid on request. Constructors and
 * _clone pass their arguments on without checking the form, so malformed text shows up only in
 * ToKivUuid. Parsing splits the text at hyphens, checks the group lengths, then reads the hex
 * digits into the record. Any failure yields an empty optional, which ToKivUuid turns into an
 * exception.
 */
#include "kiv/tuning-model/Uuid.h"

#include <array>
#include <optional>
#include <string_view>

namespace Kiv::Audio {
namespace {

std::optional<unsigned> HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// Every character a hex digit, most significant first.
std::optional<std::uint64_t> ReadHex(std::string_view digits) {
    // Each digit shifts the value by four bits, so "aef8" gives 0xaef8. Up to 16 digits fit, and
    // the callers pass at most 8. An empty view would read as 0, which is why lengths are checked
    // first.
    std::uint64_t value = 0;
    for (char c : digits) {
        auto digit = HexDigit(c);
        if (!digit) return std::nullopt;
        value = (value << 4) | *digit;
    }
    return value;
}

std::optional<KivUuid> ParseUuidText(std::string_view text) {
    constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
    std::array<std::string_view, 5> groups;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t hyphen = text.find('-', start);
        std::string_view piece = text.substr(start, hyphen == std::string_view::npos ? text.npos : hyphen - start);
        // The count test must come first: a sixth group would otherwise index past the end of
        // lengths.
        if (count == groups.size() || piece.size() != lengths[count]) return std::nullopt;
        groups[count++] = piece;
        if (hyphen == std::string_view::npos) break;
        start = hyphen + 1;
    }
    // Catches too few groups: "12fb5b40" alone passes the loop with a count of 1.
    if (count != groups.size()) return std::nullopt;

    auto data1 = ReadHex(groups[0]);
    auto data2 = ReadHex(groups[1]);
    auto data3 = ReadHex(groups[2]);
    if (!data1 || !data2 || !data3) return std::nullopt;

    KivUuid uuid{};
    uuid.Data1 = static_cast<std::uint32_t>(*data1);
    uuid.Data2 = static_cast<std::uint16_t>(*data2);
    uuid.Data3 = static_cast<std::uint16_t>(*data3);
    // The last two groups join into 16 digits, read as eight bytes in text order: "b007" and
    // "6988e058ac12" give b0, 07, 69 and so on.
    const std::string tail = std::string(groups[3]).append(groups[4]);
    for (std::size_t i = 0; i < 8; ++i) {
        auto byte = ReadHex(std::string_view(tail).substr(2 * i, 2));
        if (!byte) return std::nullopt;
        uuid.Data4[i] = static_cast<std::uint8_t>(*byte);
    }
    return uuid;
}

}  // namespace

Uuid::Uuid(const char* text) : UuidBase(text) {}

Uuid::Uuid(const std::string& text) : UuidBase(text) {}

Uuid::Uuid(const xercesc::DOMElement& e, xml_schema::flags f, xml_schema::container* c) : UuidBase(e, f, c) {}

Uuid::Uuid(const xercesc::DOMAttr& a, xml_schema::flags f, xml_schema::container* c) : UuidBase(a, f, c) {}

Uuid::Uuid(const std::string& s, const xercesc::DOMElement* e, xml_schema::flags f, xml_schema::container* c)
    : UuidBase(s, e, f, c) {}

Uuid::Uuid(const Uuid& x, xml_schema::flags f, xml_schema::container* c) : UuidBase(x, f, c) {}

Uuid* Uuid::_clone(xml_schema::flags f, xml_schema::container* c) const { return new Uuid(*this, f, c); }

KivUuid Uuid::ToKivUuid() const {
    const std::string& text = *this;
    if (auto uuid = ParseUuidText(text)) return *uuid;
    xml_schema::diagnostics diagnostics;
    diagnostics.push_back(xml_schema::error(xml_schema::severity::error, "Error parsing UUID", 0, 0,
                                            "Couldn't parse UUID: " + text));
    throw xml_schema::parsing(diagnostics);
}

}  // namespace Kiv::Audio
