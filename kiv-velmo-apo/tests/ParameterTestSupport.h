// A settings reader that hands over the set a test scripts, as the endpoint
// settings reader does after a complete, consistent read.
#pragma once

#include <tuple>
#include <vector>

#include "KivParameterStorage.h"

class ScriptedStorage final : public IKivParameterStorage {
public:
    SettingsCache stored;

    bool RetrieveEndpointSettings(const GUID&, const GUID&, SettingsCache& cache) override {
        if (!stored.sequenceNumber || stored.sequenceNumber == cache.sequenceNumber) return false;
        cache = stored;
        return true;
    }
    bool OpenEffectsPropertyStoreForEndpoint(IKivMMDevice*, const GUID&, const GUID&) override { return true; }

    void Store(std::uint64_t sequenceNumber,
               const std::vector<std::tuple<GUID, SdkInstanceDescriptor, std::vector<std::uint8_t>>>& settings) {
        stored = {};
        stored.sequenceNumber = sequenceNumber;
        for (const auto& [mode, d, bytes] : settings) stored.settings[mode][d].bytes = bytes;
    }
};
