// The processing-state topics: "v<N>/processing/<product UUID>/stateMap/", and
// the published-only "v0/processing/tolvan/stateMap/".
#pragma once

#include "kiv/hub-core/KivUuid.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view kLegacyProcessingTopic = "v0/processing/tolvan/stateMap/";

class ProcessingStateTopic {
public:
    explicit ProcessingStateTopic(std::int32_t version = 1) : m_version(version) {}

    // True when `topic` is "v<int32>/processing/<UUID>/stateMap/..." with the
    // version written without leading zeros or "+"; the reader then holds the
    // version and the UUID. Otherwise the reader is unchanged.
    bool Parse(std::string_view topic);
    std::int32_t GetVersion() const noexcept { return m_version; }
    const KivUuid& GetUuid() const noexcept { return m_uuid; }

    // "v<version>/processing/<UUID text>/stateMap/".
    static std::string Make(std::int32_t version, const KivUuid& product);

private:
    std::int32_t m_version;
    KivUuid m_uuid;
};
