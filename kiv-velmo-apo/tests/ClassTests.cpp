#include <gtest/gtest.h>

#include <memory>

#include "ApoTestSupport.h"

namespace {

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
    const KivApoBase* streams[] = {&*sfx, &*osfx};
    const KivApoBase* stereo[] = {&*mfx, &*efx, &*omfx};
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
    EXPECT_TRUE(sfx->ChannelCountsMatch(Float(8, 48000), Float(2, 48000)));
    EXPECT_FALSE(mfx->ChannelCountsMatch(Float(1, 48000), Float(2, 48000)));
    for (const KivApoBase* apo : {static_cast<const KivApoBase*>(&*sfx), static_cast<const KivApoBase*>(&*mfx)}) {
        EXPECT_FALSE(apo->IsProcessingModeUnsupported(5));
        EXPECT_TRUE(apo->IsProcessingModeUnsupported(6));
        EXPECT_TRUE(apo->IsProcessingModeUnsupported(7));
    }
    EXPECT_EQ(ProcessingModeFromGuid(AUDIO_SIGNALPROCESSINGMODE_SPEECH), kModeNone);
}

class ApoFormatQuery : public ::testing::Test {
protected:
    static IAudioMediaType* Type(const UNCOMPRESSEDAUDIOFORMAT& format) {
        IAudioMediaType* type = nullptr;
        CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type);
        return type;
    }
    struct Answer {
        HRESULT hr;
        UNCOMPRESSEDAUDIOFORMAT suggested{};
    };
    static Answer Ask(IAudioProcessingObject& apo, bool output, const UNCOMPRESSEDAUDIOFORMAT& fixed,
                      const UNCOMPRESSEDAUDIOFORMAT& requested) {
        IAudioMediaType* fixedType = Type(fixed);
        IAudioMediaType* requestedType = Type(requested);
        IAudioMediaType* suggestion = nullptr;
        Answer answer{output ? apo.IsOutputFormatSupported(fixedType, requestedType, &suggestion)
                             : apo.IsInputFormatSupported(fixedType, requestedType, &suggestion)};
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
    EXPECT_EQ(answer.hr, S_FALSE);
    EXPECT_EQ(answer.suggested.fFramesPerSecond, 48000.0f);
    // Input query: six channels in, two out, on the stream class.
    EXPECT_EQ(Ask(*sfx, false, Float(2, 48000), Float(6, 48000)).hr, S_OK);
    EXPECT_EQ(Ask(*mfx, false, Float(2, 48000), Float(6, 48000)).hr, S_FALSE);
    // A fixed output of 24 valid bits is not acceptable.
    EXPECT_EQ(Ask(*sfx, false, Float(2, 48000, 24), Float(2, 48000)).hr, APOERR_FORMAT_NOT_SUPPORTED);
    answer = Ask(*mfx, true, Float(2, 48000), Float(2, 48000));
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(answer.suggested.dwSamplesPerFrame, 2u);
    IAudioMediaType* suggestion = nullptr;
    EXPECT_EQ(mfx->IsInputFormatSupported(nullptr, nullptr, &suggestion), E_POINTER);
}

TEST(ApoClasses, FailedInitialisationStillSucceedsAndBypasses) {
    APOInitSystemEffects3 speech{};
    speech.APOInit.cbSize = sizeof(speech);
    speech.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_SPEECH;
    APOInitSystemEffects3 media = speech;
    media.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_MEDIA;
    APOInitSystemEffects3 small = media;
    small.APOInit.cbSize = 55;
    const struct {
        const char* what;
        void* data;
        bool bypassed;
    } cases[] = {{"null", nullptr, true}, {"55 bytes", &small, true}, {"speech", &speech, true}, {"media", &media, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApoHolder<KivApoEfx> apo;
        EXPECT_EQ(apo->Initialize(sizeof(media), static_cast<BYTE*>(c.data)), S_OK);
        EXPECT_EQ(apo->IsBypassProcessing(), c.bypassed);
    }
}

TEST(ApoClasses, SystemEffectsAndLatency) {
    ApoHolder<KivApoEfx> apo;
    EXPECT_EQ(apo->SetAudioSystemEffectState(AUDIO_EFFECT_TYPE_EQUALIZER, AUDIO_SYSTEMEFFECT_STATE_ON),
              static_cast<HRESULT>(0x80070490));
    EXPECT_EQ(apo->SetAudioSystemEffectState(GUID_NULL, AUDIO_SYSTEMEFFECT_STATE_ON), S_OK);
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
        EXPECT_EQ(std::u16string(r.szFriendlyName), c.name);
        EXPECT_EQ(r.Flags, APO_FLAG_NONE);
        EXPECT_EQ(r.u32MajorVersion, 2026u);
        EXPECT_EQ(r.u32MinorVersion, 2u);
        EXPECT_EQ(r.u32MaxInstances, 0xFFFFFFFFu);
        EXPECT_EQ(r.u32NumAPOInterfaces, 1u);
        EXPECT_EQ(r.iidAPOInterfaceList[0], c.iid);
    }
}

}  // namespace
