// Endpoint discovery and platform attach over topologies served by the
// topology stand-ins and a simulated DSP process.
#include <gtest/gtest.h>

#include "OffloadTestSupport.h"
#include "kiv/offload/OffloadPlatform.h"
#include "kiv/platform/Utf16.h"

namespace Kiv::Offload {
namespace {

using namespace Kiv::Offload::Testing;

// The empty subclass gives these tests their own suite name and takes the whole set-up from the
// base fixture.
class OffloadDiscovery : public OffloadMachine {};

// The effect line is appended straight after the node text, so the text passed in must end with a
// newline or the two would run together.
std::string IntelDsp(const std::string& nodes, int acx = 0) {
    return "family intel\nacx " + std::to_string(acx) + "\n" + ModuleLine() + nodes + EffectLine(kMbcModule, 10, 0);
}
std::string AmdDsp(int acx) {
    return "family amd\nacx " + std::to_string(acx) + "\n" + ModuleLine() + EffectLine(kMbcModule, 10, 0);
}

TEST_F(OffloadDiscovery, FirstPlatformWhoseModuleIsOnTheEndpointAttaches) {
    struct Case {
        const char* name;
        TopologyShape shape;
        std::string dsp;  // empty: no DSP running
        GUID wanted;
        const char* platform;  // "intel", "amd" or "" (none)
        std::uint32_t node;
        bool acx;
    };
    // A node line holds the node id, its state byte and whether it has the module table. In the
    // first row node 5 has no table, so the search goes on to 11. A state byte of 0 ends the
    // search before 11 is reached, whereas a node the DSP does not list fails its query and is
    // merely passed over. In the shape, the first flag breaks the topology and the second leaves
    // the host pin without a node.
    const Case cases[] = {
        {"intel, module table on the second node", {}, IntelDsp("node 5 1 0\nnode 11 1 1\n"), kPlatformModule,
         "intel", 11, false},
        {"intel, first node's state byte 0 stops the search", {}, IntelDsp("node 5 0 0\nnode 11 1 1\n"),
         kPlatformModule, "", 0, false},
        {"intel, a failing state query only skips its node", {}, IntelDsp("node 11 1 1\n"), kPlatformModule, "intel",
         11, false},
        {"intel, another module wanted", {}, IntelDsp("node 5 1 0\nnode 11 1 1\n"),
         MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF"), "", 0, false},
        {"intel, host pin without node: host pins' ids", {false, true, "test-dsp"},
         IntelDsp("node 4 1 1\n"), kPlatformModule, "intel", 4, false},
        {"intel behind an audio class extension driver", {}, IntelDsp("node 5 1 0\nnode 11 1 1\n", 1),
         kPlatformModule, "intel", 11, true},
        {"amd", {}, AmdDsp(0), kPlatformModule, "amd", 0, false},
        {"amd behind an audio class extension driver", {}, AmdDsp(1), kPlatformModule, "amd", 0, true},
        {"amd, another module wanted", {}, AmdDsp(0), MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF"), "", 0,
         false},
        {"topology broken before the wave filter", {true, false, "test-dsp"}, IntelDsp("node 11 1 1\n"),
         kPlatformModule, "", 0, false},
        {"no DSP running", {}, "", kPlatformModule, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared first in the loop body, so it is destroyed after the endpoint and the platform
        // of the same row.
        Kiv::Testing::TempSystemRoot caseRoot;
        WriteTopology(c.shape);
        if (!c.dsp.empty()) {
            ASSERT_TRUE(dsp.Start("test-dsp", c.dsp));
        }
        auto enumerator = CreateEndpointEnumerator();
        auto endpoint = enumerator->Find(kOffloadEndpoint, 0, 1, 1);
        ASSERT_NE(endpoint, nullptr);
        EXPECT_EQ(endpoint->GetDeviceId(), kOffloadEndpoint);
        // The list is built anew for every row because AttachFirstPlatform leaves it empty,
        // whether or not a platform attached.
        auto platforms = CreatePlatformList();
        std::unique_ptr<IKivOffloadPlatform> attached;
        const std::uint32_t result = AttachFirstPlatform(endpoint.get(), {c.wanted}, platforms, attached);
        EXPECT_TRUE(platforms.empty());
        const std::string expected = c.platform;
        // A result of 1 with a null pointer means that no platform accepted the endpoint; 0 comes
        // with the attached one.
        if (expected.empty()) {
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(attached, nullptr);
        } else {
            ASSERT_EQ(result, 0u);
            ASSERT_NE(attached, nullptr);
            EXPECT_EQ(attached->IsReady(), 1);
            EXPECT_EQ(attached->GetDeviceId(), kOffloadEndpoint);
            if (expected == "intel") {
                auto* intel = dynamic_cast<KivOffloadPlatformIntel*>(attached.get());
                ASSERT_NE(intel, nullptr);
                EXPECT_EQ(intel->NodeId(), c.node);
                EXPECT_EQ(intel->ModuleInstanceId(), kModuleInstance);
                EXPECT_EQ(intel->IsAcx(), c.acx);
                EXPECT_EQ(intel->ModuleName(), "KIV offload module");
                // The Intel platform reports the module it matched. The AMD platform below reports
                // an all-zero GUID even after attaching, so callers cannot learn the module from
                // it.
                EXPECT_EQ(attached->GetModuleUuid(), c.wanted);
            } else {
                auto* amd = dynamic_cast<KivOffloadPlatformAmd*>(attached.get());
                ASSERT_NE(amd, nullptr);
                EXPECT_EQ(amd->IsAcx(), c.acx);
                EXPECT_EQ(attached->GetModuleUuid(), GUID{});
            }
            // The order of these two calls matters: the first takes the platform's single control,
            // and the second must then get null although the platform is still attached.
            EXPECT_NE(attached->CreateCommunication(), nullptr);
            EXPECT_EQ(attached->CreateCommunication(), nullptr) << "a platform hands out one control";
        }
        // The next row starts a DSP under the same name, so this one has to end first. The call is
        // also made for the row that started none.
        dsp.Stop();
    }
}

TEST_F(OffloadDiscovery, WalkingThroughSelectorsSelectsThePathWalked) {
    WriteTopology({});
    ASSERT_TRUE(dsp.Start("test-dsp", IntelDsp("node 11 1 1\n")));
    // Read before the endpoint is looked up and the platform attached, so the setting found
    // afterwards must come from the walk and not from the topology as written.
    EXPECT_FALSE(Kiv::Platform::GetSelectorSetting(kTopologyFilter, 2));
    auto endpoint = CreateEndpointEnumerator()->Find(kOffloadEndpoint, 0, 1, 1);
    ASSERT_NE(endpoint, nullptr);
    // The platform is attached directly, without the platform list, so no other platform can have
    // set the selectors.
    KivOffloadPlatformIntel intel;
    intel.Attach(endpoint.get(), {kPlatformModule});
    ASSERT_EQ(intel.IsReady(), 1);
    // The topology filter's input selector, reached from its volume subunit;
    // the wave filter's output selector, reached from its output pin.
    EXPECT_EQ(Kiv::Platform::GetSelectorSetting(kTopologyFilter, 2), Kiv::Platform::kSubunitIdBase | 1);
    EXPECT_EQ(Kiv::Platform::GetSelectorSetting(kWaveFilter, 1), Kiv::Platform::kConnectorIdBase | 3);
}

TEST_F(OffloadDiscovery, NvidiaComponentsAreFoundByEndpointTypeAndAttachOnlyTheNvidiaPlatform) {
    WriteTopology({});
    // The name nv-dsp links this device interface to the simulated DSP started on the next line.
    // That DSP offers only the SPK0 component, which leaves endpoint type 1 without one.
    ASSERT_TRUE(Kiv::Platform::AddDeviceInterface(kNvidiaInterfaceClass, "\\\\?\\kiv#nvidia-dsp#0", "nv-dsp"));
    ASSERT_TRUE(dsp.Start("nv-dsp", "family nvidia\ncomponent KIVComponentSPK0\n" + EffectLine(kMbcModule, 1, 0)));
    struct Case {
        std::u16string id;
        std::uint32_t type, flow, state;
        const char16_t* found;  // null: nothing
    };
    // Type 2 on an active render endpoint gives the component whatever the id is, even when the id
    // names a real MMDevice endpoint. When no component fits, the id decides: a known one falls
    // back to the MMDevice endpoint, and an unknown or empty one finds nothing.
    const Case cases[] = {
        {u"any id at all", 2, 1, 1, u"KIVComponentSPK0"},
        {kOffloadEndpoint, 2, 1, 1, u"KIVComponentSPK0"},
        {kOffloadEndpoint, 1, 1, 1, kOffloadEndpoint.c_str()},  // no headphone component: the MMDevice endpoint
        {u"any id at all", 1, 1, 1, nullptr},
        {kOffloadEndpoint, 2, 0, 1, kOffloadEndpoint.c_str()},  // components serve active render endpoints only
        {u"", 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Kiv::Platform::Utf16ToUtf8(c.id) + " type " + std::to_string(c.type) + " flow " +
                     std::to_string(c.flow));
        auto endpoint = CreateEndpointEnumerator()->Find(c.id, c.type, c.flow, c.state);
        if (c.found == nullptr) {
            EXPECT_EQ(endpoint, nullptr);
            // A null endpoint is the expected outcome of this row, so the checks that dereference
            // it are skipped.
            continue;
        }
        ASSERT_NE(endpoint, nullptr);
        EXPECT_EQ(endpoint->GetDeviceId(), c.found);
    }
    // The type, flow and state are enough to find a component, so the id may be empty.
    auto endpoint = CreateEndpointEnumerator()->Find(u"", 2, 1, 1);
    ASSERT_NE(endpoint, nullptr);
    EXPECT_EQ(endpoint->GetEndpointType(), 2u);
    auto platforms = CreatePlatformList();
    std::unique_ptr<IKivOffloadPlatform> attached;
    ASSERT_EQ(AttachFirstPlatform(endpoint.get(), {kPlatformModule}, platforms, attached), 0u);
    EXPECT_NE(dynamic_cast<KivOffloadPlatformNvidia*>(attached.get()), nullptr);
    // Unlike the Intel and AMD platforms, which return the endpoint's id, this one has no device
    // id to give.
    EXPECT_TRUE(attached->GetDeviceId().empty());
    // The MMDevice platforms do nothing with a component endpoint.
    KivOffloadPlatformIntel intel;
    // The endpoint was only lent to AttachFirstPlatform through a raw pointer, so the test still
    // owns it and can offer it again. The refusal shows up as a platform that is not ready.
    intel.Attach(endpoint.get(), {kPlatformModule});
    EXPECT_EQ(intel.IsReady(), 0);
}

}  // namespace
}  // namespace Kiv::Offload
