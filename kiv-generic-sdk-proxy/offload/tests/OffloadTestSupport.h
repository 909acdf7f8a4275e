// A machine with an offload-capable endpoint for the offload tests: the
// endpoint listed, its topology through a topology filter to a wave filter
// whose driver is a simulated DSP process, and the DSP's configuration.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/Com.h"
#include "kiv/platform/DeviceTopology.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/SetupApi.h"
#include "kiv/platform/SimulatedDspProcess.h"
#include "kiv/testing/TempDirectory.h"

namespace Kiv::Offload::Testing {

using Kiv::Platform::MakeGuid;

inline const std::u16string kOffloadEndpoint = u"{0.0.0.00000000}.{0ff10ad0-0000-4000-8000-000000000001}";
inline const std::u16string kTopologyFilter = u"kiv-test-topology-filter";
inline const std::u16string kWaveFilter = u"kiv-test-wave-filter";
inline constexpr GUID kPlatformModule = MakeGuid("5D1A0B2C-3E4F-4A5B-8C6D-7E8F9A0B1C2D");
inline constexpr std::uint32_t kModuleInstance = 0x2A;
inline constexpr GUID kMbcModule = MakeGuid("A88BB058-30B1-40F1-B65F-BE050C8E8B82");
inline constexpr GUID kPeqModule = MakeGuid("AB941249-1569-48D2-B111-4DF3DFBAB75B");

// The topology's variations, one flag each.
struct TopologyShape {
    // The wave filter's host pin answers its KS node; without it the walk
    // falls back to the host pins' local ids.
    bool hostPinNode = true;
    // The topology filter's input pin is connected to the wave filter.
    bool waveConnected = true;
    std::string dsp = "test-dsp";
    // A second endpoint gets filters of its own under another suffix.
    std::u16string endpoint = kOffloadEndpoint;
    std::u16string suffix = u"";
};

inline void WriteTopology(const TopologyShape& shape) {
    using Pin = Kiv::Platform::TopologyFilter::Pin;
    using Unit = Kiv::Platform::TopologyFilter::Unit;
    using Selector = Kiv::Platform::TopologyFilter::Selector;
    constexpr UINT c = Kiv::Platform::kConnectorIdBase;
    constexpr UINT s = Kiv::Platform::kSubunitIdBase;
    const std::u16string topologyFilter = kTopologyFilter + shape.suffix;
    const std::u16string waveFilter = kWaveFilter + shape.suffix;
    ASSERT_EQ(Kiv::Platform::AddEndpoint({shape.endpoint, eRender, DEVICE_STATE_ACTIVE, {}}), S_OK);
    Kiv::Platform::TopologyFilter endpoint;
    endpoint.deviceId = shape.endpoint;
    endpoint.connectors = {Pin{0, Physical_Internal, In, std::nullopt, topologyFilter, 2}};
    ASSERT_EQ(Kiv::Platform::AddTopologyFilter(endpoint), S_OK);

    Kiv::Platform::TopologyFilter topology;
    topology.deviceId = topologyFilter;
    topology.connectors = {Pin{2, Physical_Internal, Out, std::nullopt, shape.endpoint, 0},
                           Pin{1, Physical_Internal, In, 11, shape.waveConnected ? waveFilter : u"", 3}};
    topology.subunits = {Unit{1, Selector::None}, Unit{2, Selector::Input}, Unit{3, Selector::None}};
    // s3 is a dead end the search must leave behind.
    topology.links = {{c | 1, s | 2}, {s | 2, s | 1}, {s | 3, s | 1}, {s | 1, c | 2}};
    ASSERT_EQ(Kiv::Platform::AddTopologyFilter(topology), S_OK);

    Kiv::Platform::TopologyFilter wave;
    wave.deviceId = waveFilter;
    wave.dspName = shape.dsp;
    wave.connectors = {Pin{3, Physical_Internal, Out, std::nullopt, topologyFilter, 1},
                       Pin{0, Software_IO, In, shape.hostPinNode ? std::optional<ULONG>(5) : std::nullopt, u"", 0},
                       Pin{4, Software_IO, In, std::nullopt, u"", 0}};
    wave.subunits = {Unit{1, Selector::Output}};
    wave.links = {{c | 0, s | 1}, {c | 4, s | 1}, {s | 1, c | 3}};
    ASSERT_EQ(Kiv::Platform::AddTopologyFilter(wave), S_OK);
}

// The output format the DSP gives every module: unlike its input format in
// every field, so that one read or used for the other shows.
inline constexpr std::uint32_t kOutputSampleRate = 44100;
inline constexpr std::uint32_t kOutputFrameCount = 64;
inline constexpr std::uint32_t kOutputExtraChannels = 2;  // output channels = input channels + 2

// One effect module line of the DSP's configuration: input 48 kHz, 32 frames.
inline std::string EffectLine(const GUID& id, std::uint32_t available, std::uint32_t enabled,
                              std::uint32_t compiledVersion = 2, std::uint32_t channels = 2) {
    return "effect " + Kiv::Platform::GuidToString(id) + " 100.200.300.400 1 " + std::to_string(compiledVersion) +
           " 48000 32 " + std::to_string(channels) + " " + std::to_string(available) + " " + std::to_string(enabled) +
           " " + std::to_string(kOutputSampleRate) + " " + std::to_string(kOutputFrameCount) + " " +
           std::to_string(channels + kOutputExtraChannels) + "\n";
}

inline std::string ModuleLine() {
    return "module " + Kiv::Platform::GuidToString(kPlatformModule) + " " + std::to_string(kModuleInstance) + "\n";
}

// Log lines that start with `prefix`.
inline std::vector<std::string> LinesStarting(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : log)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

class OffloadMachine : public ::testing::Test {
protected:
    void SetUp() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    void TearDown() override {
        dsp.Stop();
        CoUninitialize();
    }

    Kiv::Testing::TempSystemRoot root;
    Kiv::Platform::SimulatedDspProcess dsp;
};

}  // namespace Kiv::Offload::Testing
