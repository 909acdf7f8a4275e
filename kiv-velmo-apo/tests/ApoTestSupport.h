// Helpers for driving a processing object directly in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KivApoClasses.h"
#include "KivGuidText.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/MMDevice.h"

// Holds one reference to a processing object made without the class factory.
template <typename T>
class ApoHolder {
public:
    ApoHolder() : m_apo(new T()) { m_apo->AddRef(); }
    ~ApoHolder() { m_apo->Release(); }
    ApoHolder(const ApoHolder&) = delete;
    ApoHolder& operator=(const ApoHolder&) = delete;
    T* operator->() const { return m_apo; }
    T& operator*() const { return *m_apo; }

private:
    T* m_apo;
};

// A distinct, never-zero value for every frame and channel of a test stream.
inline float TestSample(std::uint64_t frame, std::uint32_t channel) {
    return static_cast<float>((frame % 1000000) * 8 + channel + 1);
}

inline std::vector<float> TestFrames(std::uint64_t first, std::uint32_t frames, std::uint32_t channels) {
    std::vector<float> samples(std::size_t{frames} * channels);
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c) samples[f * channels + c] = TestSample(first + f, c);
    return samples;
}

// One engine period through APOProcess; the buffers are sized for the period.
struct Period {
    std::vector<float> input;
    std::vector<float> output;
    APO_CONNECTION_PROPERTY in{};
    APO_CONNECTION_PROPERTY out{};

    Period(std::vector<float> samples, std::uint32_t frames, std::uint32_t outChannels, APO_BUFFER_FLAGS flags = BUFFER_VALID)
        : input(std::move(samples)), output(std::size_t{frames} * outChannels + 1, -1.0f) {
        if (input.empty()) input.resize(1);
        in = {reinterpret_cast<UINT_PTR>(input.data()), frames, flags, APO_CONNECTION_PROPERTY_SIGNATURE};
        out = {reinterpret_cast<UINT_PTR>(output.data()), 0, BUFFER_INVALID, APO_CONNECTION_PROPERTY_SIGNATURE};
    }
    void Run(IAudioProcessingObjectRT& apo) {
        APO_CONNECTION_PROPERTY* ins[] = {&in};
        APO_CONNECTION_PROPERTY* outs[] = {&out};
        apo.APOProcess(1, ins, 1, outs);
    }
};

// The GUID of a 36-character text; fails the test for any other text.
inline GUID TestUuid(const char* text) {
    GUID guid{};
    EXPECT_TRUE(ParseGuidText(text, guid)) << text;
    return guid;
}

// Adds the active render endpoint `id` with the stores of `product` and of
// its processing objects' buses (source, mixer and group), initialises COM on this thread and gives the endpoint its form
// factor and GUID properties. `enumerator` receives the device enumerator; the
// caller releases it and uninitialises COM.
inline void AddRenderEndpoint(const std::u16string& id, const GUID& product, std::uint32_t formFactor,
                              const char16_t* endpointGuid, IMMDeviceEnumerator** enumerator) {
    ASSERT_EQ(Kiv::Platform::AddEndpoint(
                  {id, eRender, DEVICE_STATE_ACTIVE, {product, CLSID_KivApoSFXCOM, CLSID_KivApoMFXCOM, CLSID_KivApoEFXCOM}}),
              S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(enumerator)),
              S_OK);
    IMMDevice* device = nullptr;
    ASSERT_EQ((*enumerator)->GetDevice(id.c_str(), &device), S_OK);
    IPropertyStore* properties = nullptr;
    ASSERT_EQ(device->OpenPropertyStore(STGM_READWRITE, &properties), S_OK);
    PROPVARIANT value;
    InitPropVariantFromUInt32(formFactor, &value);
    EXPECT_EQ(properties->SetValue(PKEY_AudioEndpoint_FormFactor, value), S_OK);
    InitPropVariantFromString(endpointGuid, &value);
    EXPECT_EQ(properties->SetValue(PKEY_AudioEndpoint_GUID, value), S_OK);
    PropVariantClear(&value);
    properties->Release();
    device->Release();
}

// Initialises `apo` in `mode` on the render endpoints (the device collection
// names the object's endpoint last).
template <typename Apo>
void InitialiseOnRenderEndpoints(Apo& apo, IMMDeviceEnumerator& enumerator,
                                 const GUID& mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT) {
    IMMDeviceCollection* collection = nullptr;
    ASSERT_EQ(enumerator.EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &collection), S_OK);
    APOInitSystemEffects3 init{};
    init.APOInit.cbSize = sizeof(init);
    init.AudioProcessingMode = mode;
    init.pDeviceCollection = collection;
    EXPECT_EQ(apo.Initialize(sizeof(init), reinterpret_cast<BYTE*>(&init)), S_OK);
    collection->Release();
}

// Locks `apo` for 48 kHz float in `period`-frame periods: `inputChannels`
// in, stereo out.
template <typename Apo>
void Lock48k(Apo& apo, std::uint32_t period, std::uint32_t inputChannels) {
    const UNCOMPRESSEDAUDIOFORMAT stereo{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
    const UNCOMPRESSEDAUDIOFORMAT input{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, inputChannels, 4, 32, 48000.0f, 0};
    IAudioMediaType* inType = nullptr;
    IAudioMediaType* outType = nullptr;
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&input, &inType), S_OK);
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&stereo, &outType), S_OK);
    IAudioMediaType* supported = nullptr;
    EXPECT_EQ(apo.IsInputFormatSupported(outType, inType, &supported), S_OK);
    if (supported != nullptr) supported->Release();
    APO_CONNECTION_DESCRIPTOR in{}, out{};
    in.pFormat = inType;
    out.pFormat = outType;
    in.u32MaxFrameCount = out.u32MaxFrameCount = period;
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    EXPECT_EQ(apo.LockForProcess(1, ins, 1, outs), S_OK);
    inType->Release();
    outType->Release();
}

// Locks `apo` for 48 kHz stereo float in `period`-frame periods.
template <typename Apo>
void LockStereo48k(Apo& apo, std::uint32_t period) {
    Lock48k(apo, period, 2);
}

template <typename Apo>
void InitialiseAndLockStereo48k(Apo& apo, IMMDeviceEnumerator& enumerator, std::uint32_t period) {
    InitialiseOnRenderEndpoints(apo, enumerator);
    LockStereo48k(apo, period);
}
