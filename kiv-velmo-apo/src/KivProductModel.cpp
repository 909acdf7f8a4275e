/*
 * Turns names from configuration text into the model's numbers by exact comparison, and defines
 * the ordering of SDK instances.
 */
#include "KivProductModel.h"

#include <cstring>
#include <iterator>

#include "KivApoNames.h"

namespace {

template <std::size_t N>
std::int32_t IndexOf(const char* const (&names)[N], std::string_view name) noexcept {
    // The position in the table is the result, so reordering a name table changes the numbers; for
    // a repeated name the first position wins.
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<std::int32_t>(i);
    return -1;
}

}  // namespace

EndpointType EndpointTypeFromName(std::string_view name) noexcept {
    if (name == kHeadphonesWord) return kEndpointHeadphones;
    if (name == kSpeakersWord) return kEndpointSpeakers;
    return kEndpointUnsupported;
}

std::int32_t ProcessingModeFromName(std::string_view name) noexcept { return IndexOf(ProcessingModeNames, name); }
std::int32_t OslModeFromName(std::string_view name) noexcept { return IndexOf(ContentModeNames, name); }
std::int32_t SystemEffectTypeFromName(std::string_view name) noexcept { return IndexOf(SystemEffectTypeNames, name); }

bool SdkInstanceKeyLess::operator()(const SdkInstanceDescriptor& a, const SdkInstanceDescriptor& b) const noexcept {
    if (a.uncompiledParameterVersion != b.uncompiledParameterVersion)
        return a.uncompiledParameterVersion < b.uncompiledParameterVersion;
    // Compares the bytes as stored, which on a little-endian machine is not text order: a uuid
    // starting 00000100 sorts before one starting 00000001.
    const int order = std::memcmp(&a.sdkUuid, &b.sdkUuid, sizeof(GUID));
    if (order != 0) return order < 0;
    return a.sdkIndex < b.sdkIndex;
}
