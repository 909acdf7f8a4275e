// The DSP channel of the noise-level source: the topology walk from a capture
// endpoint to its software IO connector, and the stand-in DSP parameter server
// bound to that connector's device, which scenario 2 reads and sends modes to.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "AdaptiveAuEffSrc.h"
#include "OslMMDeviceCollection.h"
#include "OslTestSupport.h"
#include "kiv/platform/DeviceTopology.h"
#include "kiv/platform/HapParamWrap.h"

namespace {

using namespace OslTesting;
using Kiv::Platform::TopologyFilter;

// Names the adapter in the topology. The walk has to hand this id on, as the DSP server's log
// shows it beside the endpoint's.
constexpr char16_t kCaptureFilter[] = u"kiv-test-capture-filter";
constexpr char16_t kEffectServerPath[] = u"C:\\Windows\\System32\\Codec\\ApoEffectSetting.so";
constexpr char16_t kDspServerPath[] = u"C:\\Windows\\System32\\Dsp\\HapParamWrap.so";

struct CaptureShape {
    ConnectorType hostPin = Software_IO;
    // The audio engine node's descriptor names the host pin as its offload pin.
    bool offloadPin = false;
};

// The microphone's endpoint connected to an adapter filter: c1 (from the
// endpoint) -> s1 -> c0 (the host pin), with a dead end s2 and a loop s1 <-> s3.
void WriteCaptureTopology(const CaptureShape& shape) {
    using Pin = TopologyFilter::Pin;
    using Unit = TopologyFilter::Unit;
    // A part's id is its kind's base combined with its index: c | 1 is connector 1, s | 1 is
    // subunit 1.
    constexpr UINT c = Kiv::Platform::kConnectorIdBase;
    constexpr UINT s = Kiv::Platform::kSubunitIdBase;
    TopologyFilter endpoint;
    endpoint.deviceId = kMicrophone;
    // The last two fields name the device and the connector at the other end: connector 1 of the
    // adapter, whose own entry points back to connector 0 here.
    endpoint.connectors = {Pin{0, Physical_Internal, In, std::nullopt, kCaptureFilter, 1}};
    ASSERT_EQ(Kiv::Platform::AddTopologyFilter(endpoint), S_OK);

    TopologyFilter adapter;
    adapter.deviceId = kCaptureFilter;
    // The stand-in answers the descriptor of node N from pin N's node: offload pin 0 is the host pin.
    adapter.connectors = {Pin{0, shape.hostPin, Out, std::nullopt, u"", 0},
                          Pin{1, Physical_Internal, In, shape.offloadPin ? std::optional<ULONG>(0) : std::nullopt,
                              kMicrophone, 0}};
    adapter.subunits = {Unit{1, TopologyFilter::Selector::None}, Unit{2, TopologyFilter::Selector::None},
                        Unit{3, TopologyFilter::Selector::None}};
    // Each pair leads from one part to the next along the signal. The dead end s2 and the loop
    // through s3 stand before the link to the host pin, so a walk that takes them in this order
    // must back out of the first and notice that it has been in s1 before it gets to c0.
    adapter.links = {{c | 1, s | 2}, {c | 1, s | 1}, {s | 1, s | 3}, {s | 3, s | 1}, {s | 1, c | 0}};
    ASSERT_EQ(Kiv::Platform::AddTopologyFilter(adapter), S_OK);
}

// Gives the id of one collected device, or empty text when the index is refused. Item hands over a
// reference and GetId an allocated string; both are given back here, and CoTaskMemFree accepts the
// null left by a failed GetId.
std::u16string DeviceId(COslMMDeviceCollection& collection, UINT index) {
    IMMDevice* device = nullptr;
    if (FAILED(collection.Item(index, &device))) return u"";
    WCHAR* id = nullptr;
    std::u16string text;
    if (SUCCEEDED(device->GetId(&id))) text = id;
    CoTaskMemFree(id);
    device->Release();
    return text;
}

class DspChannel : public ::testing::Test {
protected:
    // The last argument is the endpoint's scenario, here 2, the one that uses the DSP.
    void SetUp() override { AddCaptureEndpoint(kMicrophone, 1, 2); }

    // Installs the stand-in DSP server for the class and gives it a state.
    static void RegisterDspServer(int ready, float noise) {
        // Copies the server library to where the registered Windows path maps under the current
        // system root, so registration and file must belong to the same root.
        const auto target = Kiv::Platform::MapWindowsPath(kDspServerPath);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(KIV_HAP_PARAM_WRAP_SERVER, target,
                                   std::filesystem::copy_options::overwrite_existing);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{103B144A-AC25-4160-A710-6C50AB7FDFBD}\\InprocServer32",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string path = kDspServerPath;
        ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        SetDspState(ready, noise);
    }
    // Writes three noise figures, of which the tests expect the middle one back: -62.5 is written
    // as -65.5 -62.5 -55.5, so a reader that takes the wrong one is noticed. The file is replaced
    // as a whole and closed at the end of the statement, so a running scenario can be given a new
    // level between two ticks.
    static void SetDspState(int ready, float noise) {
        const auto state = Kiv::Platform::HapParamWrapState(Kiv::Platform::SystemRoot());
        std::filesystem::create_directories(state.parent_path());
        std::ofstream(state, std::ios::trunc) << "ready " << ready << "\nnoise " << noise - 3.0f << ' ' << noise << ' '
                                              << noise + 7.0f << '\n';
    }
    // One entry for each line of the server's log, in order; empty when there is no log yet.
    static std::vector<std::string> DspCalls() {
        std::ifstream in(Kiv::Platform::HapParamWrapCallLog(Kiv::Platform::SystemRoot()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    Kiv::Testing::TempSystemRoot root;
    ComScope com;
};

TEST_F(DspChannel, TheWalkFindsTheHostPinOfTheAdapterBehindTheEndpointOrNothing) {
    struct Case {
        const char* name;
        CaptureShape shape;
        INT32 found;
        INT32 offload;
    };
    const Case cases[] = {
        {"a software IO host pin", {Software_IO, false}, 1, 0},
        {"the host pin is the offload pin of its node", {Software_IO, true}, 1, 1},
        {"no software IO connector", {Physical_External, false}, 0, 0},
    };
    for (const auto& c : cases) {
        WriteCaptureTopology(c.shape);
        // Lives on the stack: the test takes no reference to it, and its destructor releases the
        // devices.
        COslMMDeviceCollection collection;
        EXPECT_EQ(WalkToSoftwareIoConnector(kMicrophone, collection), c.found) << c.name;
        UINT count = 0;
        ASSERT_EQ(collection.GetCount(&count), S_OK);
        // Both devices once each, though the adapter is crossed by several routes.
        ASSERT_EQ(count, 2u) << c.name;
        EXPECT_EQ(DeviceId(collection, 0), kMicrophone) << c.name;
        EXPECT_EQ(DeviceId(collection, 1), kCaptureFilter) << c.name;
        // The adapter is the second device visited, hence index 1. Without a find the field keeps
        // its initial 0, which is also the endpoint's index, so only the return value tells the
        // two apart.
        EXPECT_EQ(collection.m_nSoftwareIoDevice, c.found != 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(collection.m_nSoftwareIoConnector, 0) << c.name;
        EXPECT_EQ(collection.m_bOffload, c.offload) << c.name;

        // The index equal to the count is the first one out of range.
        IMMDevice* device = reinterpret_cast<IMMDevice*>(0x1);
        EXPECT_EQ(collection.Item(count, &device), E_INVALIDARG);
        // Starts as a non-null marker, so the null check below proves that the refused query
        // cleared it.
        void* other = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(collection.QueryInterface(IID_IMMDevice, &other), E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
    }

    COslMMDeviceCollection unreachable;
    EXPECT_EQ(WalkToSoftwareIoConnector(u"{0.0.1.00000000}.{00000000-0000-0000-0000-00000000FFFF}", unreachable), 0);
    // Starts at 1, so the 0 below must have been written by GetCount.
    UINT count = 1;
    EXPECT_EQ(unreachable.GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(DspChannel, TheSourceBindsTheDspOnlyWhenTheWalkFindsTheConnectorAndTheModuleIsReady) {
    struct Case {
        const char* name;
        ConnectorType hostPin;
        int ready;
        bool bound;
    };
    const Case cases[] = {
        {"connector found, module ready", Software_IO, 1, true},
        {"connector found, module not ready", Software_IO, 0, false},
        {"no software IO connector", Physical_External, 1, false},
    };
    for (const auto& c : cases) {
        // A root for each case keeps the DSP server's call log apart, so the exact list compared
        // below holds this case's calls only.
        Kiv::Testing::TempSystemRoot caseRoot;
        AddCaptureEndpoint(kMicrophone, 1, 2);
        WriteCaptureTopology({c.hostPin, false});
        RegisterDspServer(c.ready, -62.5f);
        std::unique_ptr<IAdaptiveAuEffSrc> source(CreateDefaultAdaptiveAuEffSrc());
        // Initialize succeeds whether or not the DSP could be bound; the difference shows only in
        // the reads and writes that follow.
        ASSERT_EQ(source->Initialize(kMicrophone), S_OK) << c.name;
        // A value no case reports, so an unwanted write to the buffer would be seen.
        float level = 1.0f;
        const HRESULT got = source->GetSource(AAESrcId_AMD_DSP_APO_Noise_Level, 4, &level);
        const INT32 mode = 5;
        const HRESULT sent = source->SetSource(AAESrcCtrlId_AMD_DSP_APO_Mode, 4, &mode);
        if (c.bound) {
            EXPECT_EQ(got, S_OK) << c.name;
            EXPECT_EQ(level, -62.5f) << c.name;
            EXPECT_EQ(sent, S_OK) << c.name;
            // The server gets the endpoint's id and then the id of the device the walk found. Mode
            // 5 arrives as the value of parameter 999, and the level read before it leaves no
            // entry.
            EXPECT_EQ(DspCalls(), (std::vector<std::string>{"Initialize " + Kiv::Platform::Utf16ToUtf8(kMicrophone) +
                                                                " kiv-test-capture-filter",
                                                            "SetParameter 999 5"}))
                << c.name;
        } else {
            EXPECT_TRUE(FAILED(got)) << c.name;
            EXPECT_EQ(level, 1.0f) << c.name << ": the buffer is left alone";
            EXPECT_EQ(sent, E_FAIL) << c.name;
            // Looks for lines that begin with SetParameter. Other entries are allowed, because a
            // module that is not ready may have been initialised before it was turned down.
            for (const auto& line : DspCalls()) EXPECT_EQ(line.rfind("SetParameter", 0), std::string::npos) << c.name;
        }
    }
}

TEST_F(DspChannel, ScenarioTwoReadsTheDspLevelInQuietModeAndSendsItTheModes) {
    WriteCaptureTopology({});
    RegisterEffectSettingServer(kEffectServerPath);
    RegisterDspServer(1, -70.0f);
    // Publishes the level other scenarios would read from shared memory. It stays at -72
    // throughout, so a later change of mode can come only from the DSP's readings.
    NoiseLevelProducer producer(SectionPart(kMicrophone), 0);
    producer.Publish(-72.0f);
    std::unique_ptr<IAdaptiveAuEffSwitch> scenario(CreateAdaptiveAuEffSwitch(2));
    ASSERT_EQ(scenario->Initialize(kMicrophone), S_OK);
    INT32 mode = -1;
    for (int tick = 1; tick <= 301; ++tick) ASSERT_EQ(scenario->Process(&mode), S_OK);
    // The mode is checked one tick after the run of 301. Quiet mode is 1 for the caller and 5 for
    // the DSP; noise is 0 and 4.
    ASSERT_EQ(scenario->Process(&mode), S_OK);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(DspCalls().back(), "SetParameter 999 5");

    // The shared memory stays quiet; only the DSP hears the noise.
    SetDspState(1, -41.0f);
    // After the level rises, 99 ticks of waiting and four loud readings must leave the DSP at 5.
    // The 104th tick is the first that may send 4.
    for (int tick = 0; tick < 99; ++tick) ASSERT_EQ(scenario->Process(&mode), S_OK);  // the quiet wait
    for (int tick = 0; tick < 4; ++tick) ASSERT_EQ(scenario->Process(&mode), S_OK);
    EXPECT_EQ(DspCalls().back(), "SetParameter 999 5");
    ASSERT_EQ(scenario->Process(&mode), S_OK);  // the fifth loud DSP reading
    EXPECT_EQ(DspCalls().back(), "SetParameter 999 4");
    float level = 0.0f;
    EXPECT_EQ(scenario->GetNoiseLevel(&level), S_OK);
    // The reported level is the DSP's -41, not the -72 in shared memory.
    EXPECT_EQ(level, -41.0f);
    // The caller's mode is read on the tick after the DSP was sent 4, as with the quiet mode
    // above.
    ASSERT_EQ(scenario->Process(&mode), S_OK);
    EXPECT_EQ(mode, 0);
}

}  // namespace
