// A processing object initialised on an endpoint whose stores the hub's own
// store layer wrote, with the plug-in folder of a ChainEnvironment: the
// endpoint, the hub's writes and the engine's calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "ApoTestSupport.h"
#include "ChainTestSupport.h"
#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Utf16.h"

namespace KivChainTest {

inline constexpr GUID kProduct = Kiv::Platform::MakeGuid("12fb5b40-aef8-44cf-b007-6988e058ac12");
inline constexpr GUID kMovie = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000A");
inline constexpr GUID kMusic = Kiv::Platform::MakeGuid("C0C0C0C0-0000-4000-8000-00000000000B");
// The dialog enhancement's level in the sets the tests store unless they say otherwise.
inline constexpr float kDialogLevel = 0.8f;
inline const std::u16string kEndpointId = u"{0.0.0.00000000}.{e2e2e2e2-0000-0000-0000-000000000001}";

inline UNCOMPRESSEDAUDIOFORMAT Float(DWORD channels, float rate, DWORD validBits = 32) {
    return {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, validBits, rate, 0};
}

// Runs `write` against the endpoint `id` through the hub's store layer, on a
// thread of its own as the hub's process would.
inline void Hub(const std::function<void(IKivEndpoint&)>& write, const std::u16string& id = kEndpointId) {
    std::thread([&] {
        KivProductControllerCapx controller(GuidToKivUuid(kProduct));
        auto endpoint = controller.CreateEndpoint(Kiv::Platform::Utf16ToUtf8(id));
        write(*endpoint);
    }).join();
}

class ApoEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AddRenderEndpoint(m_id, kProduct, 1 /* speakers */, m_endpointGuid.c_str(), &m_enumerator));

        // Content equalizer, dialog enhancement, parametric equalizer.
        m_chain = SampleChain(kKivApoSfxInfo, kEndpointSpeakers);
        ASSERT_EQ(m_chain.size(), 3u);
        ASSERT_EQ(m_chain[0].run.sdkUuid, KivContentEqUuid);
        ASSERT_EQ(m_chain[1].run.sdkUuid, KivDialogEnhancementUuid);
        ASSERT_EQ(m_chain[2].run.sdkUuid, KivParametricEqualizerUuid);
        for (auto& entry : m_chain) entry.compile.systemConfiguration = entry.run.systemConfiguration = kStereo48k;
        auto compilers = CreateSdkCompilerSet(m_chain, kKivApoPluginFolder, kStereo48k.input);
        ASSERT_NE(compilers, nullptr);
        m_defaults.resize(m_chain.size());
        for (std::size_t i = 0; i < m_chain.size(); ++i) compilers->GetDefaultParameters(m_chain[i].compile, m_defaults[i]);
    }
    void TearDown() override {
        if (m_enumerator != nullptr) m_enumerator->Release();
        CoUninitialize();
    }

    // Sets (or, with none, removes) a 32-bit property of the endpoint device.
    void SetDeviceProperty(const PROPERTYKEY& key, std::optional<std::uint32_t> value) {
        IMMDevice* device = nullptr;
        ASSERT_EQ(m_enumerator->GetDevice(m_id.c_str(), &device), S_OK);
        IPropertyStore* properties = nullptr;
        ASSERT_EQ(device->OpenPropertyStore(STGM_READWRITE, &properties), S_OK);
        PROPVARIANT variant;
        PropVariantInit(&variant);
        if (value) InitPropVariantFromUInt32(*value, &variant);
        EXPECT_EQ(properties->SetValue(key, variant), S_OK);
        properties->Release();
        device->Release();
    }

    struct Tuning {
        GUID mode;  // nil: the common scope
        float ceqDb, peqDb;
        float dialogLevel = kDialogLevel;
    };
    // The hub stores a set with the content equalizer at `ceqDb` and the
    // parametric one at `peqDb`, both at 1 kHz, and the dialog enhancement at
    // `dialogLevel`, per content mode, into the store of `bus`, and makes
    // `active` the active content mode; `finish` false leaves the transaction
    // open (the state descriptor not ready). The `untuned` SDKs' images are removed.
    void StoreTuning(const std::vector<Tuning>& set, const GUID& active = kMovie, bool finish = true,
                     const GUID& bus = CLSID_KivApoSFXCOM, const std::vector<GUID>& untuned = {}) {
        Hub(
            [&](IKivEndpoint& endpoint) {
                endpoint.StartTransaction();
                endpoint.SetActiveContentMode(GuidToKivUuid(active));
                endpoint.SetBasicAutoMode(false);
                IKivParameterInterface& store = endpoint.GetParameterInterface(GuidToKivUuid(bus));
                for (const Tuning& t : set) {
                    for (std::size_t i = 0; i < m_chain.size(); ++i) {
                        const SdkInstanceDescriptor& d = m_chain[i].compile;
                        store.SelectSdk(GuidToKivUuid(d.sdkUuid),
                                        static_cast<std::uint32_t>(d.uncompiledParameterVersion),
                                        static_cast<std::uint32_t>(d.sdkIndex));
                        if (std::find(untuned.begin(), untuned.end(), d.sdkUuid) != untuned.end()) {
                            store.RemoveTable();
                            continue;
                        }
                        const auto image = TunedImage(d.sdkUuid, m_defaults[i], t.ceqDb, t.peqDb, t.dialogLevel);
                        ASSERT_FALSE(image.empty());
                        store.SelectContentMode(GuidToKivUuid(t.mode));
                        store.Write(image.data(), static_cast<std::uint32_t>(image.size()));
                    }
                }
                if (finish) {
                    ASSERT_TRUE(endpoint.StopTransaction(true));
                }
            },
            m_id);
    }

    // What the engine's notification thread delivers when the hub wrote `key`
    // of the store registered under `context`.
    static void Deliver(IAudioProcessingObjectNotifications& apo, const PROPERTYKEY& key, const GUID& context = kProduct) {
        APO_NOTIFICATION notification{};
        notification.type = APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE;
        notification.audioSystemEffectsPropertyChange.propertyStoreContext = context;
        notification.audioSystemEffectsPropertyChange.propertyKey = key;
        apo.HandleNotification(&notification);
    }
    // The same on a thread of its own.
    static void Notify(IAudioProcessingObjectNotifications& apo, const PROPERTYKEY& key) {
        std::thread([&] { Deliver(apo, key); }).join();
    }

    // Initialises `apo` on the endpoint in `mode`; the chain is set up, the stream not locked.
    template <class Apo>
    void Initialise(Apo& apo, const GUID& mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT) {
        InitialiseOnRenderEndpoints(apo, *m_enumerator, mode);
        ASSERT_EQ(apo.GetEndpointType(), kEndpointSpeakers);
        ASSERT_NE(apo.GetProduct(), nullptr);
        ASSERT_NE(apo.GetProcessorList(), nullptr);
        ASSERT_FALSE(apo.IsBypassProcessing());
    }

    // Locks an initialised `apo` for 48 kHz stereo float with `maxFrames` on both sides.
    template <class Apo>
    static void Lock(Apo& apo, std::uint32_t maxFrames) {
        LockStereo48k(apo, maxFrames);
        ASSERT_TRUE(apo.IsEffectChainRunning());
    }

    template <class Apo>
    void InitialiseAndLock(Apo& apo, std::uint32_t maxFrames) {
        Initialise(apo);
        if (HasFatalFailure()) return;
        Lock(apo, maxFrames);
        ASSERT_FALSE(apo.IsBypassProcessing());
    }

    // The endpoint's id and PKEY_AudioEndpoint_GUID.
    std::u16string m_id = kEndpointId;
    std::u16string m_endpointGuid = u"{0BBDD0B1-7731-7448-99E1-5EBE8F814426}";
    IMMDeviceEnumerator* m_enumerator = nullptr;
    std::vector<SdkChainEntry> m_chain;
    std::vector<std::vector<std::uint8_t>> m_defaults;
};

}  // namespace KivChainTest
