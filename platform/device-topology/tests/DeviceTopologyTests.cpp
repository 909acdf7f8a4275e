/*
 * Checks the emulated audio topology, kernel streaming and device setup calls against a small
 * described system in a temporary root. The fixture describes one speaker endpoint wired to one
 * filter, and the tests then reach that description through the COM interfaces, from the device
 * enumerator down to single parts. Expected ids, counts and sizes follow from the fixture's
 * numbers, so a change there means changing the assertions too. The device interface test adds its
 * own entries instead.
 */
#include "kiv/platform/DeviceTopology.h"

#include <gtest/gtest.h>

#include "kiv/platform/Com.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/KernelStreaming.h"
#include "kiv/platform/MMDevice.h"
#include "kiv/platform/SetupApi.h"
#include "kiv/testing/TempDirectory.h"

using namespace Kiv::Platform;

namespace {

// Owns one COM reference and releases it at scope end, also when a failed ASSERT leaves the test
// early. Passing out() or &p overwrites the pointer without releasing it, so fill each instance
// once.
template <typename T>
struct TopologyRef {
    T* p = nullptr;
    ~TopologyRef() {
        if (p != nullptr) p->Release();
    }
    T* operator->() const { return p; }
    void** out() { return reinterpret_cast<void**>(&p); }
};

// Part ids combine a base with a local number: c | 1 is connector 1 and s | 1 is subunit 1, so
// both kinds can use the same number.
constexpr UINT c = kConnectorIdBase;
constexpr UINT s = kSubunitIdBase;

class DeviceTopologyTests : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(AddEndpoint({u"speaker endpoint", eRender, DEVICE_STATE_ACTIVE, {}}), S_OK);
        // The wiring is described from both sides: connector 0 here names connector 1 of the
        // filter, whose own entry names connector 0 of the endpoint.
        TopologyFilter endpoint{u"speaker endpoint", "", {{0, Physical_Internal, In, std::nullopt, u"filter one", 1}}, {}, {}};
        ASSERT_EQ(AddTopologyFilter(endpoint), S_OK);
        // Links are listed in signal direction: host connector 2 feeds selector 1, which feeds
        // connector 1. Connector 2 carries node 9, while connector 1 has none.
        TopologyFilter filter{u"filter one", "",
                              {{1, Physical_Internal, Out, std::nullopt, u"speaker endpoint", 0},
                               {2, Software_IO, In, 9, u"", 0}},
                              {{1, TopologyFilter::Selector::Input}},
                              {{c | 2, s | 1}, {s | 1, c | 1}}};
        ASSERT_EQ(AddTopologyFilter(filter), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   enumerator.out()),
                  S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    // Built before SetUp runs and, being declared first, destroyed after the enumerator, so the
    // root outlasts the objects the fixture holds.
    Kiv::Testing::TempSystemRoot root;
    TopologyRef<IMMDeviceEnumerator> enumerator;
};

TEST_F(DeviceTopologyTests, DescriptionsReadBackAsWritten) {
    const auto filter = FindTopologyFilter(u"filter one");
    ASSERT_TRUE(filter);
    ASSERT_EQ(filter->connectors.size(), 2u);
    EXPECT_EQ(filter->connectors[0].connectedDevice, u"speaker endpoint");
    EXPECT_EQ(filter->connectors[1].type, Software_IO);
    EXPECT_EQ(filter->connectors[1].node, 9u);
    EXPECT_EQ(filter->links, (std::vector<std::pair<UINT, UINT>>{{c | 2, s | 1}, {s | 1, c | 1}}));
    EXPECT_FALSE(FindTopologyFilter(u"no such device"));
}

TEST_F(DeviceTopologyTests, FromAnEndpointAcrossToTheFilterAndUpItsParts) {
    TopologyRef<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(u"speaker endpoint", &device.p), S_OK);
    TopologyRef<IDeviceTopology> topology;
    ASSERT_EQ(device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, topology.out()), S_OK);
    TopologyRef<IConnector> connector;
    ASSERT_EQ(topology->GetConnector(0, &connector.p), S_OK);
    BOOL connected = FALSE;
    ASSERT_EQ(connector->IsConnected(&connected), S_OK);
    EXPECT_TRUE(connected);
    TopologyRef<IConnector> other;
    ASSERT_EQ(connector->GetConnectedTo(&other.p), S_OK);
    TopologyRef<IPart> part;
    ASSERT_EQ(other->QueryInterface(IID_IPart, part.out()), S_OK);
    UINT id = 0;
    ASSERT_EQ(part->GetLocalId(&id), S_OK);
    // Crossing from the endpoint's connector 0 lands on the filter's connector 1, as the fixture
    // wired it.
    EXPECT_EQ(id, c | 1);
    TopologyRef<IPartsList> incoming;
    // Incoming parts lie against the signal direction, so from c | 1 this steps back over the
    // second link to s | 1.
    ASSERT_EQ(part->EnumPartsIncoming(&incoming.p), S_OK);
    TopologyRef<IPart> unit;
    ASSERT_EQ(incoming->GetPart(0, &unit.p), S_OK);
    TopologyRef<IAudioInputSelector> selector;
    ASSERT_EQ(unit->Activate(CLSCTX_ALL, IID_IAudioInputSelector, selector.out()), S_OK);
    // The subunit was described as an input selector, so activating it as an output selector must
    // be refused.
    TopologyRef<IAudioOutputSelector> wrongKind;
    EXPECT_EQ(unit->Activate(CLSCTX_ALL, IID_IAudioOutputSelector, wrongKind.out()), E_NOINTERFACE);
    // The selection is a full part id, c | 2, whereas GetSelectorSetting finds the selector by its
    // bare number 1. The filter has no connector 7, so c | 7 is rejected.
    ASSERT_EQ(selector->SetSelection(c | 2, nullptr), S_OK);
    EXPECT_EQ(GetSelectorSetting(u"filter one", 1), c | 2);
    EXPECT_EQ(selector->SetSelection(c | 7, nullptr), E_INVALIDARG);

    // The filter is a device of its own, with a signal path from its host pin.
    TopologyRef<IDeviceTopology> filter;
    ASSERT_EQ(part->GetTopologyObject(&filter.p), S_OK);
    TopologyRef<IPart> host;
    ASSERT_EQ(filter->GetPartById(c | 2, &host.p), S_OK);
    TopologyRef<IPartsList> path;
    ASSERT_EQ(filter->GetSignalPath(host.p, part.p, TRUE, &path.p), S_OK);
    UINT count = 0;
    ASSERT_EQ(path->GetCount(&count), S_OK);
    // Both ends count: c | 2, s | 1 and c | 1.
    EXPECT_EQ(count, 3u);
    TopologyRef<IMMDevice> filterDevice;
    ASSERT_EQ(enumerator->GetDevice(u"filter one", &filterDevice.p), S_OK);
    TopologyRef<IMMDevice> none;
    EXPECT_EQ(enumerator->GetDevice(u"no such device", &none.p), E_NOTFOUND);
}

TEST_F(DeviceTopologyTests, PinNodeQueryProbesItsSizeAndOtherPropertiesNeedADriver) {
    TopologyRef<IMMDevice> device;
    ASSERT_EQ(enumerator->GetDevice(u"filter one", &device.p), S_OK);
    TopologyRef<IKsControl> control;
    ASSERT_EQ(device->Activate(IID_IKsControl, CLSCTX_ALL, nullptr, control.out()), S_OK);
    // The property header is followed by the pin to ask about, here 2, in the field called node.
    // The whole struct is passed, since the header alone would not name a pin.
    struct {
        KSPROPERTY property;
        ULONG node;
        ULONG reserved;
    } request{{MakeGuid("3A2F82DC-886F-4BAA-9EB4-082B9025C536"), 6, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY},
              2, 0};
    ULONG returned = 0;
    // A null buffer of length zero asks for the size: the call fails with ERROR_MORE_DATA but
    // still reports 12 bytes, the three ULONGs of the reply below. The second ULONG then holds
    // node 9.
    EXPECT_EQ(control->KsProperty(&request.property, sizeof(request), nullptr, 0, &returned),
              HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_EQ(returned, 12u);
    ULONG reply[3] = {};
    ASSERT_EQ(control->KsProperty(&request.property, sizeof(request), reply, sizeof(reply), &returned), S_OK);
    EXPECT_EQ(reply[1], 9u);
    request.node = 1;  // a pin without node
    EXPECT_EQ(control->KsProperty(&request.property, sizeof(request), reply, sizeof(reply), &returned),
              E_KS_SET_NOT_FOUND);
    KSPROPERTY other{MakeGuid("BAE9CE37-AA99-4BC7-9BDF-4CBF3D23E1B9"), 0, KSPROPERTY_TYPE_GET};
    EXPECT_EQ(control->KsProperty(&other, sizeof(other), reply, sizeof(reply), &returned), E_KS_SET_NOT_FOUND);
}

TEST_F(DeviceTopologyTests, DeviceInterfacesEnumerateWithSizeProbingAndOpenOnlyWhenListed) {
    const GUID cls = MakeGuid("4FA16109-286D-45AB-ACED-04EE47A19725");
    ASSERT_TRUE(AddDeviceInterface(cls, "\\\\?\\first#0", "dsp-a"));
    ASSERT_TRUE(AddDeviceInterface(cls, "\\\\?\\second#0", "dsp-b"));
    const HDEVINFO set = SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    // Indexes start at zero and follow the order of adding, so 1 is the second interface and 2,
    // tried below, is past the end.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 1, &data));
    DWORD needed = 0;
    // The first call fails on purpose to learn the size, which depends on the path's length.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<char> storage(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // cbSize is the size of the fixed structure, not of the larger buffer that also holds the
    // path.
    detail->cbSize = sizeof(*detail);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, "\\\\?\\second#0");
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &cls, 2, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    EXPECT_EQ(CreateFileA("\\\\?\\unknown#0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The path lives in storage, not in the device set, so it is still usable after the set was
    // destroyed.
    const HANDLE file = CreateFileA(detail->DevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::uint8_t in[600] = {};
    DWORD returned = 0;
    // No DSP behind it runs: the request fails, and fails on a closed handle too.
    EXPECT_FALSE(DeviceIoControl(file, 0x222194, in, sizeof(in), in, sizeof(in), &returned, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    // The error code tells this failure from the previous one: here the handle itself is refused.
    EXPECT_FALSE(DeviceIoControl(file, 0x222194, in, sizeof(in), in, sizeof(in), &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
