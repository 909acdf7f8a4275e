// The product model of the processing object: the SDKs of the product, their
// instances in the signal chains, and the chains of one platform and endpoint
// type, bus by bus.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "KivStreamDescription.h"
#include "kiv/platform/Types.h"

// 0 unsupported (processing is bypassed), 1 headphones, 2 speakers.
using EndpointType = std::int32_t;
inline constexpr EndpointType kEndpointUnsupported = 0;
inline constexpr EndpointType kEndpointHeadphones = 1;
inline constexpr EndpointType kEndpointSpeakers = 2;

// "headphones" 1, "speakers" 2, any other text 0.
EndpointType EndpointTypeFromName(std::string_view name) noexcept;

// Indexes of the name tables, or -1 for a name that is not listed. Names match
// exactly, with case.
std::int32_t ProcessingModeFromName(std::string_view name) noexcept;  // "default" 0 .. "speech" 6
std::int32_t OslModeFromName(std::string_view name) noexcept;         // "music" 0 .. "only-playback-voice" 3
std::int32_t SystemEffectTypeFromName(std::string_view name) noexcept;

// One SDK of the product.
struct SdkDescriptor {
    GUID sdkUuid{};
    std::optional<GUID> proxyUuid;
    std::int32_t uncompiledParameterVersion = 0;
    std::int32_t maximumOutputChannels = 0;
    std::int32_t minimumOutputChannels = 0;
    std::int32_t sdkInstanceId = 0;
    std::vector<std::int32_t> effectTypes;  // system-effect indexes, document order, repeats kept
};

// One instance of an SDK in a chain.
struct SdkInstanceDescriptor : SdkDescriptor {
    std::int32_t sdkIndex = 0;
    SystemConfiguration systemConfiguration{};       // written by the processor chain
    std::set<std::int32_t> bypassProcessingModes;    // modes in which the instance runs disabled
};

// Orders by (uncompiledParameterVersion, sdkUuid bytewise, sdkIndex); equal
// keys denote the same instance.
struct SdkInstanceKeyLess {
    bool operator()(const SdkInstanceDescriptor& a, const SdkInstanceDescriptor& b) const noexcept;
};

// The compile copy (first) and the run copy (second) of one chain entry.
struct SdkChainEntry {
    SdkInstanceDescriptor compile;
    SdkInstanceDescriptor run;
};

// Bus order of the model and of the document.
enum KivBus : std::uint32_t { kBusSfx = 0, kBusMfx, kBusEfx, kBusOsfx, kBusOmfx, kBusDsp, kBusCount };

// The chains of one platform and endpoint type: sfx, mfx, efx, osfx, omfx, dsp.
struct KivProductImplementation {
    std::array<std::vector<SdkChainEntry>, kBusCount> buses;
};
