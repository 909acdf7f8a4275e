// The simulated DSP started through its helper: what it logs belongs to the
// process started last, so a test that restarts a DSP of the same name (or
// follows another test under the same root) reads only its own traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/platform/Guid.h"
#include "kiv/platform/SimulatedDspLink.h"
#include "kiv/platform/SimulatedDspProcess.h"
#include "kiv/testing/TempDirectory.h"

namespace {

void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}

// A kernel-streaming get of the Intel set's module state of `node`, as the
// stand-in topology sends it.
std::vector<std::uint8_t> StateQuery(std::uint32_t node) {
    constexpr GUID intelSet = Kiv::Platform::MakeGuid("BAE9CE37-AA99-4BC7-9BDF-4CBF3D23E1B9");
    std::vector<std::uint8_t> property(32, 0);
    std::memcpy(property.data(), &intelSet, 16);
    const std::uint32_t id = 0, get = 1;
    std::memcpy(&property[16], &id, 4);
    std::memcpy(&property[20], &get, 4);
    std::memcpy(&property[24], &node, 4);
    std::vector<std::uint8_t> request;
    Put32(request, Kiv::Platform::kDspCallKsProperty);
    const std::string device = "kiv-test-wave-filter";
    Put32(request, static_cast<std::uint32_t>(device.size()));
    request.insert(request.end(), device.begin(), device.end());
    Put32(request, static_cast<std::uint32_t>(property.size()));
    request.insert(request.end(), property.begin(), property.end());
    Put32(request, 5);  // reply capacity
    Put32(request, 0);  // no data in
    return request;
}

std::size_t Queries(const std::vector<std::string>& log, std::uint32_t node) {
    return static_cast<std::size_t>(
        std::count(log.begin(), log.end(), "state-query node=" + std::to_string(node)));
}

TEST(SimulatedDspProcess, EachStartLogsAfresh) {
    Kiv::Testing::TempSystemRoot root;
    const std::string config = "family intel\nnode 11 1 1\nnode 12 0 0\n";
    Kiv::Platform::SimulatedDspProcess dsp;
    std::vector<std::uint8_t> reply;
    ASSERT_TRUE(dsp.Start("test-dsp", config));
    ASSERT_TRUE(Kiv::Platform::CallSimulatedDsp("test-dsp", StateQuery(11), reply));
    ASSERT_GE(reply.size(), 9u);
    EXPECT_EQ(reply[8], 1) << "node 11's state byte";
    EXPECT_EQ(Queries(dsp.Log(), 11), 1u);
    dsp.Stop();
    EXPECT_EQ(Queries(dsp.Log(), 11), 1u) << "a stopped DSP's log stays readable";

    // Started again under the same name: the first process's lines are gone.
    ASSERT_TRUE(dsp.Start("test-dsp", config));
    EXPECT_EQ(Queries(dsp.Log(), 11), 0u);
    ASSERT_TRUE(Kiv::Platform::CallSimulatedDsp("test-dsp", StateQuery(12), reply));
    EXPECT_EQ(Queries(dsp.Log(), 11), 0u);
    EXPECT_EQ(Queries(dsp.Log(), 12), 1u);

    // A second helper for the same DSP name starts it afresh too.
    dsp.Stop();
    Kiv::Platform::SimulatedDspProcess other;
    ASSERT_TRUE(other.Start("test-dsp", config));
    EXPECT_EQ(Queries(other.Log(), 12), 0u);
}

}  // namespace
