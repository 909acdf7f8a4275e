/*
 * Exercises media types, the lock state machine and the registry functions through their public
 * calls. A minimal derived object counts how often the caching hook runs and can make it fail,
 * which shows both when LockForProcess reaches the hook and what its failure does. The helpers
 * supply a registration record that accepts exactly one input and one output, and float media
 * types that the caller has to release.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kiv/platform/BaseAudioProcessingObject.h"
#include "kiv/platform/Com.h"
#include "kiv/platform/Registry.h"
#include "kiv/testing/TempDirectory.h"

namespace {

constexpr CLSID kClsid = Kiv::Platform::MakeGuid("11111111-2222-3333-4444-555555555555");
constexpr IID kInterface = Kiv::Platform::MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");

// With minimum and maximum both 1, a count of 0 and a count of 2 are both refused. No matching
// flag is set, so these tests do not compare formats between connections.
APO_REG_PROPERTIES MakeRegistration() {
    APO_REG_PROPERTIES properties{};
    properties.clsid = kClsid;
    properties.Flags = APO_FLAG_NONE;
    // The size of the literal includes its terminator, so 9 characters are copied.
    std::memcpy(properties.szFriendlyName, u"Test APO", sizeof(u"Test APO"));
    properties.u32MajorVersion = 3;
    properties.u32MinorVersion = 4;
    properties.u32MinInputConnections = properties.u32MaxInputConnections = 1;
    properties.u32MinOutputConnections = properties.u32MaxOutputConnections = 1;
    properties.u32MaxInstances = 0xFFFFFFFF;
    properties.u32NumAPOInterfaces = 1;
    properties.iidAPOInterfaceList[0] = kInterface;
    return properties;
}

// Lives on the stack, so AddRef and Release count nothing and never delete it.
class TestApo final : public CBaseAudioProcessingObject {
public:
    explicit TestApo(const APO_REG_PROPERTIES* properties) : CBaseAudioProcessingObject(properties) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void STDMETHODCALLTYPE APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32, APO_CONNECTION_PROPERTY**) override {}
    HRESULT ValidateAndCacheConnectionInfo(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                           APO_CONNECTION_DESCRIPTOR**) override {
        ++cached;
        return cacheResult;
    }
    int cached = 0;
    HRESULT cacheResult = S_OK;
};

// Leaves the channel mask at 0, which sets its results apart from types built with a mask. It
// checks with EXPECT_EQ because ASSERT_EQ needs a function that returns void.
IAudioMediaType* FloatType(DWORD channels, float rate) {
    UNCOMPRESSEDAUDIOFORMAT format{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, channels, 4, 32, rate, 0};
    IAudioMediaType* type = nullptr;
    EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type), S_OK);
    return type;
}

TEST(AudioMediaType, UncompressedFormatRoundTripsThroughTheMediaType) {
    UNCOMPRESSEDAUDIOFORMAT format{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 6, 4, 32, 48000.0f, 0x3F};
    IAudioMediaType* type = nullptr;
    ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type), S_OK);
    UNCOMPRESSEDAUDIOFORMAT back{};
    ASSERT_EQ(type->GetUncompressedAudioFormat(&back), S_OK);
    // The structure is compared as a whole, so a lost mask, a changed valid-bit count or another
    // subtype would each fail here.
    EXPECT_EQ(std::memcmp(&format, &back, sizeof(format)), 0);
    BOOL compressed = TRUE;
    EXPECT_EQ(type->IsCompressedFormat(&compressed), S_OK);
    EXPECT_FALSE(compressed);
    EXPECT_EQ(type->GetAudioFormat()->nBlockAlign, 24);

    // Has a tag that Subtype() does not list, so the type counts as compressed. cbSize is 0, which
    // makes sizeof(mp3) a sufficient size.
    WAVEFORMATEX mp3{0x55, 2, 44100, 16000, 1, 0, 0};
    IAudioMediaType* other = nullptr;
    ASSERT_EQ(CreateAudioMediaType(&mp3, sizeof(mp3), &other), S_OK);
    EXPECT_EQ(other->IsCompressedFormat(&compressed), S_OK);
    EXPECT_TRUE(compressed);
    EXPECT_EQ(other->GetUncompressedAudioFormat(&back), APOERR_FORMAT_NOT_SUPPORTED);
    DWORD flags = 0;
    EXPECT_EQ(type->IsEqual(other, &flags), S_FALSE);
    IAudioMediaType* same = FloatType(6, 48000.0f);
    EXPECT_EQ(type->IsEqual(type, &flags), S_OK);
    EXPECT_EQ(same->IsEqual(type, &flags), S_FALSE);  // the channel mask differs
    same->Release();
    other->Release();
    type->Release();
}

TEST(BaseAudioProcessingObject, LockChecksStateCountsAndFormats) {
    const APO_REG_PROPERTIES registration = MakeRegistration();
    TestApo apo(&registration);
    IAudioMediaType* stereo = FloatType(2, 48000.0f);
    APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, stereo, 0};
    // Both descriptors borrow the same media type without a reference of their own, which is why
    // one Release at the end is enough.
    APO_CONNECTION_DESCRIPTOR out = in;
    APO_CONNECTION_DESCRIPTOR noFormat{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 480, nullptr, 0};
    APO_CONNECTION_DESCRIPTOR noFrames{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, 0, stereo, 0};
    // Two usable entries, so that the case with two inputs differs from a good call only in its
    // count.
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in, &in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    APO_CONNECTION_DESCRIPTOR* badFormat[] = {&noFormat};
    APO_CONNECTION_DESCRIPTOR* badFrames[] = {&noFrames};
    APO_CONNECTION_DESCRIPTOR* nullEntry[] = {nullptr};

    // The arguments are good and only the state is wrong, so the result comes from the missing
    // Initialize.
    EXPECT_EQ(apo.LockForProcess(1, ins, 1, outs), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(apo.Initialize(0, nullptr), S_OK);
    EXPECT_EQ(apo.Initialize(0, nullptr), APOERR_ALREADY_INITIALIZED);
    // Each row spoils one argument. The last one puts the zero frame count on the output side,
    // which shows that the format loop goes on past the inputs.
    const struct {
        UINT32 inputs;
        APO_CONNECTION_DESCRIPTOR** in;
        APO_CONNECTION_DESCRIPTOR** out;
        HRESULT expected;
    } cases[] = {
        {1, nullptr, outs, E_POINTER},
        {1, nullEntry, outs, E_POINTER},
        {2, ins, outs, APOERR_NUM_CONNECTIONS_INVALID},
        {0, ins, outs, APOERR_NUM_CONNECTIONS_INVALID},
        {1, badFormat, outs, APOERR_INVALID_CONNECTION_FORMAT},
        {1, ins, badFrames, APOERR_INVALID_CONNECTION_FORMAT},
    };
    for (const auto& c : cases) EXPECT_EQ(apo.LockForProcess(c.inputs, c.in, 1, c.out), c.expected);
    // No refused call so far got as far as the hook, including the one made before Initialize.
    EXPECT_EQ(apo.cached, 0);

    apo.cacheResult = E_FAIL;
    // The hook's own error code comes back unchanged.
    EXPECT_EQ(apo.LockForProcess(1, ins, 1, outs), E_FAIL);
    EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);  // a failed cache leaves it unlocked
    apo.cacheResult = S_OK;
    EXPECT_EQ(apo.LockForProcess(1, ins, 1, outs), S_OK);
    EXPECT_EQ(apo.LockForProcess(1, ins, 1, outs), APOERR_APO_LOCKED);
    UINT32 channels = 0;
    EXPECT_EQ(apo.GetInputChannelCount(&channels), S_OK);
    // Read from the stereo type on inputs[0] while locking.
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(apo.UnlockForProcess(), S_OK);
    EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(apo.CalcInputFrames(123), 123u);
    EXPECT_EQ(apo.CalcOutputFrames(77), 77u);

    APO_REG_PROPERTIES* copy = nullptr;
    ASSERT_EQ(apo.GetRegistrationProperties(&copy), S_OK);
    // One registered interface adds nothing to the size, so the copy is exactly
    // sizeof(registration) bytes long.
    EXPECT_EQ(std::memcmp(copy, &registration, sizeof(registration)), 0);
    CoTaskMemFree(copy);
    stereo->Release();
}

TEST(BaseAudioProcessingObject, RegistrationWritesTheAudioEngineKeyAndRemovesIt) {
    Kiv::Testing::TempSystemRoot root;
    const APO_REG_PROPERTIES registration = MakeRegistration();
    ASSERT_EQ(RegisterAPO(&registration), S_OK);
    // Spelled out instead of built with the code's own helper, so a change in the path or the GUID
    // format makes the test fail.
    const char16_t* key = u"AudioEngine\\AudioProcessingObjects\\{11111111-2222-3333-4444-555555555555}";
    WCHAR text[64];
    DWORD size = sizeof(text);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, key, u"FriendlyName", RRF_RT_REG_SZ, nullptr, text, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Test APO");
    // RegGetValueW overwrites size with the length it returned, so the full capacity has to be set
    // again before the next call.
    size = sizeof(text);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, key, u"APOInterface0", RRF_RT_REG_SZ, nullptr, text, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"{66666666-7777-8888-9999-AAAAAAAAAAAA}");
    DWORD major = 0;
    size = sizeof(major);
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, key, u"MajorVersion", RRF_RT_REG_DWORD, nullptr, &major, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(major, 3u);

    ASSERT_EQ(UnregisterAPO(kClsid), S_OK);
    HKEY gone = nullptr;
    // Opening the key itself shows that it is gone, not merely emptied of values.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // A second removal is reported as an error and not passed over as success.
    EXPECT_EQ(UnregisterAPO(kClsid), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
