/*
 * Drives the audio processing object classes through ApoHolder and checks their answers at the
 * interface: which formats they take, how they negotiate them, how they initialise, and what they
 * report about effects, latency and registration. Most checks are tables of cases, walked by a
 * loop that builds what it needs afresh or asks objects that the queries leave usable. A failed
 * initialisation does not show in the returned HRESULT, so the tests read IsBypassProcessing as
 * well. The full initialisation test must first build an endpoint, a configuration document and a
 * COM device collection, and tears them down in reverse dependence order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "ApoTestSupport.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/testing/TempDirectory.h"

namespace {
namespace ClassTests {

// The container is fixed at 4 bytes and only the valid bits vary, so Float(2, 48000, 24) describes
// 24 valid bits inside a 32-bit sample. The channel mask is left at 0.
UNCOMPRESSEDAUDIOFORMAT Float(DWORD channels, float rate, DWORD validBits = 32) {
    return {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, validBits, rate, 0};
}

template <typename T>
std::unique_ptr<ApoHolder<T>> Make() {
    return std::make_unique<ApoHolder<T>>();
}

TEST(ApoClasses, FormatRulesDifferByClass) {
    ApoHolder<KivApoSfx> sfx;
    ApoHolder<KivApoOsfx> osfx;
    ApoHolder<KivApoMfx> mfx;
    ApoHolder<KivApoEfx> efx;
    ApoHolder<KivApoOmfx> omfx;
    // The base pointers let one loop ask different classes the same question. They borrow the
    // objects inside the holders above, so the holders must outlive both arrays.
    const KivApoBase* streams[] = {&*sfx, &*osfx};
    const KivApoBase* stereo[] = {&*mfx, &*efx, &*omfx};
    // Each format carries two expected answers: stream for the SFX and OSFX objects, stereoOnly
    // for the MFX, EFX and OMFX ones. Six channels at 48000 give true and false, which separates
    // the groups, while two channels at 32000 fail in both. The PCM row matches the accepted
    // stereo float row except for its subtype, so the subtype alone causes the refusal.
    const struct {
        UNCOMPRESSEDAUDIOFORMAT format;
        bool stream, stereoOnly;
    } cases[] = {
        {Float(2, 48000), true, true},       {Float(6, 48000), true, false},      {Float(8, 96000), true, false},
        {Float(4, 48000), false, false},     {Float(1, 48000), false, false},     {Float(2, 44100), true, true},
        {Float(2, 88200), true, true},       {Float(2, 32000), false, false},     {Float(2, 48000, 24), false, false},
        {{KSDATAFORMAT_SUBTYPE_PCM, 2, 4, 32, 48000.0f, 0}, false, false},
    };
    for (const auto& c : cases) {
        for (const KivApoBase* apo : streams) EXPECT_EQ(apo->IsFormatSupportedByClass(c.format), c.stream);
        for (const KivApoBase* apo : stereo) EXPECT_EQ(apo->IsFormatSupportedByClass(c.format), c.stereoOnly);
    }
    // The stream class lets the two sides differ, here 8 channels against 2, while the MFX class
    // refuses 1 against 2.
    EXPECT_TRUE(sfx->ChannelCountsMatch(Float(8, 48000), Float(2, 48000)));
    EXPECT_FALSE(mfx->ChannelCountsMatch(Float(1, 48000), Float(2, 48000)));
    // The casts give both list elements one type; without them the braced list would mix two
    // pointer types and the loop could not deduce its element type.
    for (const KivApoBase* apo : {static_cast<const KivApoBase*>(&*sfx), static_cast<const KivApoBase*>(&*mfx)}) {
        // Pins the boundary: 5 is still a supported mode value, and 6 and 7 lie beyond it.
        EXPECT_FALSE(apo->IsProcessingModeUnsupported(5));
        EXPECT_TRUE(apo->IsProcessingModeUnsupported(6));
        EXPECT_TRUE(apo->IsProcessingModeUnsupported(7));
    }
    EXPECT_EQ(ProcessingModeFromGuid(AUDIO_SIGNALPROCESSINGMODE_SPEECH), kModeNone);
}

class ApoFormatQuery : public ::testing::Test {
protected:
    // The caller owns the returned reference and has to release it, as Ask does for both of its
    // types.
    static IAudioMediaType* Type(const UNCOMPRESSEDAUDIOFORMAT& format) {
        IAudioMediaType* type = nullptr;
        CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type);
        return type;
    }
    // The suggested format starts zeroed and stays so when the object hands back no suggestion, so
    // a non-zero field proves that one was given.
    struct Answer {
        HRESULT hr;
        UNCOMPRESSEDAUDIOFORMAT suggested{};
    };
    // Puts one negotiation question to the object. The output flag picks the side being asked
    // about; fixed is the format already settled on the opposite side, and requested is the one
    // proposed for the side in question.
    static Answer Ask(IAudioProcessingObject& apo, bool output, const UNCOMPRESSEDAUDIOFORMAT& fixed,
                      const UNCOMPRESSEDAUDIOFORMAT& requested) {
        IAudioMediaType* fixedType = Type(fixed);
        IAudioMediaType* requestedType = Type(requested);
        IAudioMediaType* suggestion = nullptr;
        Answer answer{output ? apo.IsOutputFormatSupported(fixedType, requestedType, &suggestion)
                             : apo.IsInputFormatSupported(fixedType, requestedType, &suggestion)};
        // The format is copied out before the release, because the suggestion may be gone
        // afterwards.
        if (suggestion) {
            suggestion->GetUncompressedAudioFormat(&answer.suggested);
            suggestion->Release();
        }
        fixedType->Release();
        requestedType->Release();
        return answer;
    }
};

TEST_F(ApoFormatQuery, AnswersAcceptSuggestOrRefuse) {
    ApoHolder<KivApoMfx> mfx;
    ApoHolder<KivApoSfx> sfx;
    // Output query, other rate: the fixed input is suggested.
    auto answer = Ask(*mfx, true, Float(2, 48000), Float(2, 44100));
    // 44100 Hz stereo is a format this class supports by itself, so S_FALSE comes from the
    // mismatch with the fixed 48000 Hz side and not from the rate.
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(answer.suggested.fFramesPerSecond, 48000.0f);
    // Input query: six channels in, two out, on the stream class.
    EXPECT_EQ(Ask(*sfx, false, Float(2, 48000), Float(6, 48000)).hr, S_OK);
    // The same question as above gets S_FALSE here, since the MFX class takes stereo only.
    EXPECT_EQ(Ask(*mfx, false, Float(2, 48000), Float(6, 48000)).hr, S_FALSE);
    // A fixed output of 24 valid bits is not acceptable.
    EXPECT_EQ(Ask(*sfx, false, Float(2, 48000, 24), Float(2, 48000)).hr, APOERR_FORMAT_NOT_SUPPORTED);
    answer = Ask(*mfx, true, Float(2, 48000), Float(2, 48000));
    EXPECT_EQ(answer.hr, S_OK);
    // Acceptance also returns a format: without a suggestion this field would still hold its zero
    // default.
    EXPECT_EQ(answer.suggested.dwSamplesPerFrame, 2u);
    IAudioMediaType* suggestion = nullptr;
    // Called directly because Ask always builds both media types and so cannot pass null ones.
    EXPECT_EQ(mfx->IsInputFormatSupported(nullptr, nullptr, &suggestion), E_POINTER);
}

TEST(ApoClasses, FailedInitialisationStillSucceedsAndBypasses) {
    APOInitSystemEffects3 speech{};
    speech.APOInit.cbSize = sizeof(speech);
    speech.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_SPEECH;
    // Each structure is copied from the one before, so media differs from speech only in its mode,
    // and small from media only in its recorded size. The device collection stays null in all
    // three.
    APOInitSystemEffects3 media = speech;
    media.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_MEDIA;
    APOInitSystemEffects3 small = media;
    small.APOInit.cbSize = 55;
    const struct {
        const char* what;
        void* data;
        bool bypassed;
    } cases[] = {{"null", nullptr, true}, {"55 bytes", &small, true}, {"speech", &speech, true},
                 {"media without a device collection", &media, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApoHolder<KivApoEfx> apo;
        // The size argument is the full structure size in every case, so the 55-byte case is short
        // only by the cbSize stored inside the structure, and the null case pairs a non-zero size
        // with a null pointer.
        EXPECT_EQ(apo->Initialize(sizeof(media), static_cast<BYTE*>(c.data)), S_OK);
        EXPECT_EQ(apo->IsBypassProcessing(), c.bypassed);
    }
}

// A speaker endpoint under a temporary system root, carrying the product's
// store, with the sample platform configuration installed; each case spoils
// one thing the full initialisation needs.
TEST(ApoClasses, FullInitialisationNeedsEndpointClassificationAndProduct) {
    constexpr GUID kProduct = Kiv::Platform::MakeGuid("12fb5b40-aef8-44cf-b007-6988e058ac12");
    constexpr GUID kOther = Kiv::Platform::MakeGuid("5AE158DB-FBB2-4428-8840-92E6C23F9FF8");
    const std::u16string kId = u"{0.0.0.00000000}.{aaaaaaaa-0000-0000-0000-000000000001}";
    // The defaults describe the unspoiled setup. The document string has three meanings: "sample"
    // copies the sample file, an empty string leaves the file absent, and other text is written
    // out as the file's content.
    struct Setup {
        std::vector<GUID> stores{kProduct};
        bool endpointGuid = true;
        ULONG formFactor = 1;  // speakers
        std::string document = "sample";
    };
    // Every row expects bypass, so that flag cannot tell the first row from the spoiled ones. The
    // classified flag does: it turns on the checks of endpoint type and product.
    const struct {
        const char* what;
        std::function<void(Setup&)> spoil;
        bool bypassed;
        bool classified = false;
    } cases[] = {
        // No plug-in folder here: the effect chain cannot be made, after the
        // endpoint was classified and its product loaded.
        {"sample configuration", [](Setup&) {}, true, true},
        {"no endpoint GUID", [](Setup& s) { s.endpointGuid = false; }, true},
        {"line-level endpoint", [](Setup& s) { s.formFactor = 2; }, true},
        {"malformed configuration", [](Setup& s) { s.document = "<kiv-platform-configuration>"; }, true},
        {"wrong root", [](Setup& s) { s.document = "<configuration/>"; }, true},
        {"no configuration", [](Setup& s) { s.document.clear(); }, true},
        {"product store not carried", [kOther](Setup& s) { s.stores = {kOther}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created before the path is mapped and the endpoint added, and renewed for each case, so
        // that no file or endpoint carries over from the previous one.
        Kiv::Testing::TempSystemRoot root;
        Setup setup;
        c.spoil(setup);
        const auto document = Kiv::Platform::MapWindowsPath(kKivApoPlatformConfigurationFile);
        // Neither copying a file nor opening an output stream creates missing folders.
        std::filesystem::create_directories(document.parent_path());
        if (setup.document == "sample")
            std::filesystem::copy_file(
                std::filesystem::path(KIV_SOURCE_DIR) / "samples/platform-configuration/platform-configuration.xml",
                document);
        else if (!setup.document.empty())
            std::ofstream(document) << setup.document;
        ASSERT_EQ(Kiv::Platform::AddEndpoint({kId, eRender, DEVICE_STATE_ACTIVE, setup.stores}), S_OK);
        // S_OK means the thread was not yet initialised; a repeated call would return S_FALSE. The
        // CoUninitialize that ends each pass therefore keeps this line true for the next case.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IMMDeviceEnumerator* enumerator = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&enumerator)),
                  S_OK);
        IMMDevice* device = nullptr;
        ASSERT_EQ(enumerator->GetDevice(kId.c_str(), &device), S_OK);
        IPropertyStore* properties = nullptr;
        ASSERT_EQ(device->OpenPropertyStore(STGM_READWRITE, &properties), S_OK);
        PROPVARIANT value;
        // An integer variant owns no memory, so the same variable can be refilled below without
        // clearing it. The string variant does own its text and is cleared after use.
        InitPropVariantFromUInt32(setup.formFactor, &value);
        ASSERT_EQ(properties->SetValue(PKEY_AudioEndpoint_FormFactor, value), S_OK);
        if (setup.endpointGuid) {
            InitPropVariantFromString(u"{0BBDD0B1-7731-7448-99E1-5EBE8F814426}", &value);
            ASSERT_EQ(properties->SetValue(PKEY_AudioEndpoint_GUID, value), S_OK);
            PropVariantClear(&value);
        }
        properties->Release();
        IMMDeviceCollection* collection = nullptr;
        ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &collection), S_OK);

        APOInitSystemEffects3 init{};
        init.APOInit.cbSize = sizeof(init);
        init.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        init.pDeviceCollection = collection;
        {
            // The inner scope destroys the object before the collection, device and enumerator are
            // released and before COM is shut down.
            ApoHolder<KivApoSfx> apo;
            EXPECT_EQ(apo->Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init)), S_OK);
            EXPECT_EQ(apo->IsBypassProcessing(), c.bypassed);
            if (c.classified) {
                EXPECT_EQ(apo->GetEndpointType(), kEndpointSpeakers);
                // An assertion and not an expectation, because the next line dereferences the
                // pointer.
                ASSERT_NE(apo->GetProduct(), nullptr);
                EXPECT_EQ(apo->GetProduct()->GetProductUuid(), kProduct);
            }
        }
        collection->Release();
        device->Release();
        enumerator->Release();
        CoUninitialize();
    }
}

TEST(ApoClasses, SystemEffectsAndLatency) {
    ApoHolder<KivApoEfx> apo;
    // The literal does not fit a signed 32-bit integer and is therefore unsigned, so it is cast to
    // the signed HRESULT for comparison.
    EXPECT_EQ(apo->SetAudioSystemEffectState(AUDIO_EFFECT_TYPE_EQUALIZER, AUDIO_SYSTEMEFFECT_STATE_ON),
              static_cast<HRESULT>(0x80070490));
    EXPECT_EQ(apo->SetAudioSystemEffectState(GUID_NULL, AUDIO_SYSTEMEFFECT_STATE_ON), S_OK);
    // Latency starts at -1 and the count below at 7, so the zeros expected afterwards can only
    // come from the calls.
    HNSTIME latency = -1;
    EXPECT_EQ(apo->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    LPGUID effects = nullptr;
    UINT count = 7;
    EXPECT_EQ(apo->GetEffectsList(&effects, &count, nullptr), S_OK);
    EXPECT_EQ(effects, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(apo->GetEffectsList(nullptr, &count, nullptr), E_POINTER);
    EXPECT_EQ(SystemEffectTypeToGuid(8), AUDIO_EFFECT_TYPE_EQUALIZER);
    EXPECT_EQ(SystemEffectTypeToGuid(17), GUID_NULL);
}

TEST(ApoClasses, RegistrationRecordsFollowTheClassTable) {
    const struct {
        std::uint32_t type;
        CLSID clsid;
        IID iid;
        const char16_t* name;
    } cases[] = {{kApoSfx, CLSID_KivApoSFXCOM, IID_IKivApoSFX, u"KivTamsaSFX"},
                 {kApoMfx, CLSID_KivApoMFXCOM, IID_IKivApoMFX, u"KivTamsaMFX"},
                 {kApoEfx, CLSID_KivApoEFXCOM, IID_IKivApoEFX, u"KivTamsaEFX"},
                 {kApoOsfx, CLSID_KivApoOSFXCOM, IID_IKivApoOSFX, u"KivTamsaOSFX"},
                 {kApoOmfx, CLSID_KivApoOMFXCOM, IID_IKivApoOMFX, u"KivTamsaOMFX"}};
    for (const auto& c : cases) {
        const APO_REG_PROPERTIES& r = KivApoRegistration(c.type);
        EXPECT_EQ(r.clsid, c.clsid);
        // Wrapping the name in a string compares characters; two raw pointers would compare
        // addresses.
        EXPECT_EQ(std::u16string(r.szFriendlyName), c.name);
        EXPECT_EQ(r.Flags, APO_FLAG_NONE);
        EXPECT_EQ(r.u32MajorVersion, 2026u);
        EXPECT_EQ(r.u32MinorVersion, 2u);
        EXPECT_EQ(r.u32MaxInstances, 0xFFFFFFFFu);
        EXPECT_EQ(r.u32NumAPOInterfaces, 1u);
        // With the interface count checked as 1 just above, the first entry is the whole list.
        EXPECT_EQ(r.iidAPOInterfaceList[0], c.iid);
    }
}

}  // namespace ClassTests
}  // namespace
