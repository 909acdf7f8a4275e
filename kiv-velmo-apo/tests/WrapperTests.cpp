/*
 * Exercises the wrappers that put their own codes in front of the Windows audio processing object
 * structures and interfaces, and the ring buffer that queues samples in banks its caller supplies.
 * A wrapper test fills a structure or a fake interface, passes its address to a wrapper and
 * compares what the accessors answer. Several tests change the structure after the wrapper exists,
 * which also fixes that the wrapper reads the caller's memory and not a copy. The ring buffer
 * tests send more frames than the storage holds, so the cursors must wrap. Each test builds its
 * own objects, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KivApoWrappers.h"
#include "KivDeviceWrappers.h"
#include "KivRingBuffer.h"

namespace {
namespace WrapperTests {

// The size picks the layout: 55 is refused, 56 to 79 is version 0, 80 to 87 is version 2 and 88 is
// version 1. A size between two steps counts as the lower one, so 87 still reads as version 2.
// Version numbers do not rise with the size, and 3 is what GetVersion answers after a refusal.
TEST(InitSystemEffectsWrapper, RecognisesTheStructureBySizeAlone) {
    APOInitSystemEffects3 data{};
    data.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_RAW;
    data.InitializeForDiscoveryOnly = TRUE;
    const struct {
        UINT32 size;
        bool accepted;
        std::uint32_t version;
        ProcessingModeIndex mode;
    } cases[] = {{55, false, 3, kModeNone}, {56, true, 0, kModeNone}, {79, true, 0, kModeNone},
                 {80, true, 2, kModeRaw},   {87, true, 2, kModeRaw},  {88, true, 1, kModeNone}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto init = CreateKivApoInitSystemEffects();
        data.APOInit.cbSize = c.size;
        EXPECT_EQ(init->Initialize(c.size, &data), c.accepted);
        EXPECT_EQ(init->GetVersion(), c.version);
        if (c.version == 2) {
            EXPECT_EQ(init->GetProcessingModeIndex(), c.mode);
            EXPECT_TRUE(init->IsDiscoveryOnly());
            // Version 2 answers null for this store. The APOInitSystemEffects2 structure further
            // down has the field with null in it, and that gives an empty wrapper instead, so
            // callers have to tell the two apart.
            EXPECT_EQ(init->GetSystemEffectsPropertyStore(), nullptr);
        }
        if (c.version == 0) {
            // The mode and the discovery flag are set in data, but the version 0 layout ends
            // before them. The defaults must come back, not the bytes that happen to follow.
            EXPECT_EQ(init->GetProcessingModeIndex(), kModeNone);
            EXPECT_FALSE(init->IsDiscoveryOnly());
        }
    }
    APOInitSystemEffects2 two{};
    two.APOInit.cbSize = sizeof(two);
    two.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_SPEECH;
    auto init = CreateKivApoInitSystemEffects();
    ASSERT_TRUE(init->Initialize(sizeof(two), &two));
    // Initialize accepts a structure with the speech mode, yet the mode reads as kModeNone, so
    // kModeNone does not prove that the engine named no mode.
    EXPECT_EQ(init->GetProcessingModeIndex(), kModeNone);
    two.AudioProcessingMode = AUDIO_SIGNALPROCESSINGMODE_MOVIE;
    // The new mode shows without a second Initialize, so the wrapper looks at the caller's
    // structure when asked. The structure must therefore live as long as the wrapper is used.
    EXPECT_EQ(init->GetProcessingModeIndex(), kModeMovie);
    auto store = init->GetSystemEffectsPropertyStore();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->IsEmpty());  // a null store in the structure gives an empty wrapper
    EXPECT_EQ(store->GetValue(MakeEndpointPropertyKey(0)), nullptr);
}

// The size field may claim more than the engine passed: the smaller of the
// two decides, so a short structure is never read past its end.
TEST(InitSystemEffectsWrapper, NeverReadsPastThePassedSize) {
    const struct {
        std::uint32_t passed;
        std::uint32_t declared;
        bool accepted;
        std::uint32_t version;
    } cases[] = {{56, 88, true, 0}, {80, 88, true, 2}, {55, 88, false, 3}, {88, 56, true, 0},
                 {200, 88, true, 1}, {3, 88, false, 3},  {0, 88, false, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.passed << " " << c.declared);
        // Exactly the passed bytes on the heap, so a longer read is caught.
        std::vector<std::uint8_t> bytes(std::max<std::uint32_t>(c.passed, 1));
        // The declared size fills the first four bytes, so it is written only where they exist.
        // With 3 or 0 bytes passed there is no complete size field to read, and Initialize must
        // refuse on the passed size alone. For 200 passed and 88 declared the smaller value 88
        // gives version 1; for 88 passed and 56 declared it is 56 and version 0.
        if (c.passed >= 4) std::memcpy(bytes.data(), &c.declared, 4);
        auto init = CreateKivApoInitSystemEffects();
        EXPECT_EQ(init->Initialize(c.passed, bytes.data()), c.accepted);
        EXPECT_EQ(init->GetVersion(), c.version);
        // The accessors read only the structure the version names.
        init->GetEndpointPropertyStore();
        init->GetSystemEffectsPropertyStore();
        init->GetDeviceCollection();
        init->GetProcessingModeIndex();
        init->IsDiscoveryOnly();
    }
}

// The wrapper's codes are 0 for valid, 1 for invalid and 2 for silent, converted in both
// directions through the pointer it holds. An unknown code such as 7 is written as invalid, so a
// wrong code cannot mark a buffer as valid.
TEST(ConnectionPropertyWrapper, MapsBufferFlags) {
    APO_CONNECTION_PROPERTY property{0x1000, 12, BUFFER_INVALID, 0};
    KivApoConnectionProperty wrapper(&property);
    const std::pair<APO_BUFFER_FLAGS, std::uint32_t> reads[] = {{BUFFER_VALID, 0}, {BUFFER_SILENT, 2}, {BUFFER_INVALID, 1}};
    for (const auto& [flags, code] : reads) {
        property.u32BufferFlags = flags;
        EXPECT_EQ(wrapper.GetBufferFlags(), code);
    }
    const std::pair<std::uint32_t, APO_BUFFER_FLAGS> writes[] = {{0, BUFFER_VALID}, {2, BUFFER_SILENT}, {1, BUFFER_INVALID}, {7, BUFFER_INVALID}};
    for (const auto& [code, flags] : writes) {
        wrapper.SetBufferFlags(code);
        EXPECT_EQ(property.u32BufferFlags, flags);
    }
    // The constructor takes null, and the object then acts as an invalid buffer without an address
    // or frames. The factory answers null instead, so its callers must test the result.
    KivApoConnectionProperty empty(nullptr);
    EXPECT_EQ(empty.GetBufferFlags(), 1u);
    EXPECT_EQ(empty.GetBuffer(), 0u);
    EXPECT_EQ(empty.GetValidFrameCount(), 0u);
    // There is no structure behind this wrapper, so the setter must return without writing.
    empty.SetValidFrameCount(5);
    EXPECT_EQ(CreateKivApoConnectionProperty(nullptr), nullptr);
}

TEST(PropertyVariantWrapper, ConvertsOnlyTheTypesItNames) {
    auto variant = CreateKivPropertyVariant();
    std::uint32_t sequence = 99, type = 99;
    bool ready = false;
    // Clear hands back the address of the emptied variant, which the Init functions then fill.
    // Going through it before each new value keeps the old content from being overwritten while it
    // may still own memory.
    InitPropVariantFromUInt32(7, variant->Clear());
    ASSERT_TRUE(variant->GetStateDescriptor(sequence, ready));
    // The values 7 and 6 both give sequence 3 and differ only in ready. That fits a low bit for
    // ready and the sequence in the bits above it: 7 is 3 * 2 + 1, and 6 is 3 * 2 + 0.
    EXPECT_EQ(sequence, 3u);
    EXPECT_TRUE(ready);
    InitPropVariantFromUInt32(6, variant->Clear());
    ASSERT_TRUE(variant->GetStateDescriptor(sequence, ready));
    EXPECT_EQ(sequence, 3u);
    EXPECT_FALSE(ready);
    // The same number as a signed integer is refused, because the variant's type has to match and
    // not just its bits. The output keeps its 99, so a refusal leaves the caller's value alone.
    InitPropVariantFromInt32(7, variant->Clear());
    sequence = 99;
    EXPECT_FALSE(variant->GetStateDescriptor(sequence, ready));
    EXPECT_EQ(sequence, 99u);

    // An expected value of -1 marks a form factor that must be refused. Several form factors can
    // share a type, as 3 and 5 both give 1, while 11 returns false and leaves the output as it
    // was.
    const std::pair<ULONG, std::int64_t> formFactors[] = {{1, 2}, {3, 1}, {5, 1}, {0, 10}, {10, 10}, {11, -1}};
    for (const auto& [formFactor, expected] : formFactors) {
        InitPropVariantFromUInt32(formFactor, variant->Clear());
        // Setting 99 again in each round keeps a result of the round before from passing as this
        // one's.
        type = 99;
        EXPECT_EQ(variant->GetEndpointTypeFromFormFactor(type), expected >= 0) << formFactor;
        EXPECT_EQ(type, expected >= 0 ? static_cast<std::uint32_t>(expected) : 99u) << formFactor;
    }

    InitPropVariantFromString(u"SDCA", variant->Clear());
    std::string text;
    ASSERT_TRUE(variant->GetUtf8String(text));
    EXPECT_EQ(text, std::string("SDCA"));
    // The size shows that the terminator of the UTF-16 text is not counted into the UTF-8 string.
    EXPECT_EQ(text.size(), 4u);

    const GUID uuid = Kiv::Platform::MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814426");
    ASSERT_TRUE(variant->SetClsid(uuid));
    GUID read{};
    EXPECT_TRUE(variant->GetGuid(read));
    EXPECT_EQ(read, uuid);
    bool flag = false;
    // The variant still holds the GUID here, so asking for a bool has to fail instead of
    // converting.
    EXPECT_FALSE(variant->GetBool(flag));
    const BYTE bytes[] = {1, 2, 3};
    InitPropVariantFromBuffer(bytes, 3, variant->Clear());
    std::uint32_t count = 0;
    const BYTE* blob = variant->GetBlob(count);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(blob[2], 3);
    // The three bytes are not zero, but a byte buffer is not an unsigned 32-bit value, so the
    // answer is false.
    EXPECT_FALSE(variant->IsNonZeroUInt32());
}

TEST(AudioMediaTypeWrapper, NullOutputsAreRefusedWithoutAsking) {
    UNCOMPRESSEDAUDIOFORMAT format{KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0};
    auto type = CreateKivAudioMediaType(format);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->IsCompressedFormat(nullptr), ApoResultCode::NullPointer);
    EXPECT_EQ(type->GetUncompressedAudioFormat(nullptr), ApoResultCode::NullPointer);
    // Starting from true proves that the call writes the output, since an untouched variable would
    // fail the check below.
    bool compressed = true;
    EXPECT_EQ(type->IsCompressedFormat(&compressed), ApoResultCode::Ok);
    EXPECT_FALSE(compressed);
    // The factory is overloaded for a format and for an interface pointer; the cast selects the
    // pointer version.
    EXPECT_EQ(CreateKivAudioMediaType(static_cast<IAudioMediaType*>(nullptr)), nullptr);
    const std::pair<ApoResultCode, HRESULT> results[] = {
        {ApoResultCode::Ok, S_OK}, {ApoResultCode::OkDifferent, S_FALSE}, {ApoResultCode::Failure, E_FAIL},
        {ApoResultCode::NullPointer, E_POINTER}, {ApoResultCode::FormatNotSupported, APOERR_FORMAT_NOT_SUPPORTED},
        {ApoResultCode::OutOfMemory, E_OUTOFMEMORY}};
    // This is the way back to COM results. It is not a full inverse of the translation tested
    // further down: there E_NOINTERFACE becomes Failure, which comes back here as E_FAIL.
    for (const auto& [code, hr] : results) EXPECT_EQ(ToHresult(code), hr);
}

TEST(NotificationWrapper, MapsTypesAndReadsOnlyTheSystemEffectsKey) {
    const PROPERTYKEY key{Kiv::Platform::MakeGuid("0BBDD0B1-7731-7448-99E1-5EBE8F814426"), 17};
    // The value 9 belongs to none of the named types and must map to 3, the same code as
    // APO_NOTIFICATION_TYPE_NONE.
    const struct {
        APO_NOTIFICATION_TYPE type;
        std::uint32_t mapped;
        bool hasKey;
    } cases[] = {{APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE, 0, true},
                 {APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE, 1, false},
                 {APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME, 2, false},
                 {APO_NOTIFICATION_TYPE_NONE, 3, false},
                 {static_cast<APO_NOTIFICATION_TYPE>(9), 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        APO_NOTIFICATION notification{};
        notification.type = c.type;
        // The endpoint-property payload carries a key too; only the system-effects one is read.
        if (c.type == APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE)
            notification.audioEndpointPropertyChange.propertyKey = key;
        else
            notification.audioSystemEffectsPropertyChange.propertyKey = key;
        auto wrapper = CreateKivApoNotification(&notification);
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(wrapper->GetType(), c.mapped);
        const PROPERTYKEY read = wrapper->GetPropertyKey();
        // A key was stored for every type, so a wrapper that read it without looking at the type
        // would return it here. The types without a readable key must give GUID_NULL and pid 0.
        EXPECT_EQ(read.fmtid, c.hasKey ? key.fmtid : GUID_NULL);
        EXPECT_EQ(read.pid, c.hasKey ? key.pid : 0u);
    }
    EXPECT_EQ(CreateKivApoNotification(nullptr), nullptr);
}

// A media type whose every call answers one chosen HRESULT; it counts the calls.
struct AnsweringMediaType final : IAudioMediaType {
    HRESULT answer = S_OK;
    int calls = 0;
    // Starts at one for the test's own hold on the object. Release only counts down and never
    // deletes, because the object lives on the test's stack.
    ULONG references = 1;
    STDMETHOD(QueryInterface)(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++references; }
    STDMETHOD_(ULONG, Release)() override { return --references; }
    STDMETHOD(IsCompressedFormat)(BOOL* compressed) override {
        // Only the two methods that the wrapper forwards to are counted. They write their output
        // even when the answer is a failure, so the result code alone tells the caller whether it
        // counts.
        ++calls;
        *compressed = TRUE;
        return answer;
    }
    STDMETHOD(IsEqual)(IAudioMediaType*, DWORD*) override { return E_NOTIMPL; }
    STDMETHOD_(const WAVEFORMATEX*, GetAudioFormat)() override { return nullptr; }
    STDMETHOD(GetUncompressedAudioFormat)(UNCOMPRESSEDAUDIOFORMAT* format) override {
        ++calls;
        format->dwSamplesPerFrame = 6;
        return answer;
    }
};

TEST(AudioMediaTypeWrapper, TranslatesTheMediaTypeResults) {
    const std::pair<HRESULT, ApoResultCode> results[] = {
        {S_OK, ApoResultCode::Ok},
        {S_FALSE, ApoResultCode::OkDifferent},
        {E_POINTER, ApoResultCode::NullPointer},
        {APOERR_FORMAT_NOT_SUPPORTED, ApoResultCode::FormatNotSupported},
        {E_OUTOFMEMORY, ApoResultCode::OutOfMemory},
        {E_FAIL, ApoResultCode::Failure},
        {E_NOINTERFACE, ApoResultCode::Failure}};
    AnsweringMediaType media;
    {
        auto type = CreateKivAudioMediaType(&media);
        ASSERT_NE(type, nullptr);
        // The wrapper takes one reference of its own, 1 to 2, and gives it back when the inner
        // scope ends. The media type is declared outside that scope because it must outlive the
        // wrapper.
        EXPECT_EQ(media.references, 2u);
        for (const auto& [hr, code] : results) {
            SCOPED_TRACE(static_cast<std::uint32_t>(hr));
            media.answer = hr;
            bool compressed = false;
            UNCOMPRESSEDAUDIOFORMAT format{};
            EXPECT_EQ(type->IsCompressedFormat(&compressed), code);
            EXPECT_EQ(type->GetUncompressedAudioFormat(&format), code);
        }
        media.calls = 0;
        EXPECT_EQ(type->IsCompressedFormat(nullptr), ApoResultCode::NullPointer);
        EXPECT_EQ(media.calls, 0);  // refused without asking the media type
    }
    EXPECT_EQ(media.references, 1u);

    // A descriptor with a format answers true whatever the format answered.
    for (const HRESULT hr : {S_OK, E_FAIL}) {
        media.answer = hr;
        APO_CONNECTION_DESCRIPTOR descriptor{};
        descriptor.pFormat = &media;
        descriptor.u32MaxFrameCount = 480;
        auto wrapper = CreateKivApoConnectionDescriptor(&descriptor);
        UNCOMPRESSEDAUDIOFORMAT format{};
        EXPECT_TRUE(wrapper->GetUncompressedFormat(format));
        EXPECT_EQ(wrapper->GetMaxFrameCount(), 480u);
        // Clearing the field after the wrapper was made changes its answer, so the descriptor is
        // read at the time of the call.
        descriptor.pFormat = nullptr;
        EXPECT_FALSE(wrapper->GetUncompressedFormat(format));
    }
    EXPECT_EQ(CreateKivApoConnectionDescriptor(nullptr), nullptr);
}

// The storage is indexed by bank, then channel, then frame, and stays the caller's. Counting from
// frame 0 with 8 frames, the three rounds of 6 occupy frames 0 to 5, then 6, 7 and 0 to 3, then 4
// to 7 and 0 to 1.
TEST(KivRingBuffer, WrapsAroundItsStorageAndWritesZerosWithoutSources) {
    float left[8] = {}, right[8] = {};
    float* channels[] = {left, right};
    float** banks[] = {channels};
    KivRingBuffer fifo;
    EXPECT_FALSE(fifo.Write(nullptr, 1));  // not configured
    ASSERT_TRUE(fifo.Configure(banks, 1, 2, 8));
    // A configured buffer refuses another Configure, even with the same arguments; Reset has to
    // come first.
    EXPECT_FALSE(fifo.Configure(banks, 1, 2, 8));
    float a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {-1, -2, -3, -4, -5, -6};
    const float* sources[] = {a, b};
    float outA[6], outB[6];
    float* destinations[] = {outA, outB};
    for (int round = 0; round < 3; ++round) {  // 6 frames at a time over 8: every round wraps
        ASSERT_TRUE(fifo.Write(sources, 6));
        EXPECT_EQ(fifo.GetFillFrames(), 6u);
        EXPECT_EQ(fifo.GetFreeFrames(), 2u);
        ASSERT_TRUE(fifo.Read(destinations, 6));
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(outA[i], a[i]);
            EXPECT_EQ(outB[i], b[i]);
        }
    }
    ASSERT_TRUE(fifo.Write(nullptr, 3));
    ASSERT_TRUE(fifo.Read(destinations, 3));
    // The last round left 3 here, so a zero shows that silence was really queued and read.
    EXPECT_EQ(outA[2], 0.0f);
    EXPECT_TRUE(fifo.Write(sources, 0));
    EXPECT_FALSE(fifo.Read(nullptr, 1));
    fifo.Reset();
    // Reset drops the banks and the capacity along with the samples, so the buffer can take a
    // different size afterwards.
    EXPECT_FALSE(fifo.IsConfigured());
    EXPECT_EQ(fifo.GetCapacityFrames(), 0u);
    EXPECT_TRUE(fifo.Configure(banks, 1, 2, 4));
}

// Writes and reads of different sizes cross bank ends at different places:
// each cursor moves on through the banks by itself, and the samples come out in order.
TEST(KivRingBuffer, ReadAndWriteCursorsEachCrossTheBanksInOrder) {
    struct Case {
        std::int32_t writeFrames;
        std::int32_t readFrames;
    };
    const Case cases[] = {{3, 3}, {5, 2}, {2, 5}, {4, 4}, {7, 1}};
    for (const Case& c : cases) {
        float storage[3][2][4] = {};
        float* channels[3][2] = {{storage[0][0], storage[0][1]}, {storage[1][0], storage[1][1]},
                                 {storage[2][0], storage[2][1]}};
        float** banks[] = {channels[0], channels[1], channels[2]};
        KivRingBuffer fifo;
        ASSERT_TRUE(fifo.Configure(banks, 3, 2, 4));
        // The samples are running numbers, one counter for writing and one for reading, so a lost,
        // repeated or swapped frame shows at once. The second channel carries the negative value,
        // which exposes mixed channels.
        float next = 1.0f, expected = 1.0f;
        for (int step = 0; step < 12; ++step) {
            float a[8], b[8];
            for (std::int32_t i = 0; i < c.writeFrames; ++i) {
                a[i] = next;
                b[i] = -next;
                next += 1.0f;
            }
            const float* sources[] = {a, b};
            ASSERT_TRUE(fifo.Write(sources, c.writeFrames));
            // Draining leaves at most readFrames - 1 frames, so the next write always fits in the
            // 12 frames of storage. The fullest cases reach 7: 4 + 3 for {4, 4} and 7 + 0 for {7,
            // 1}.
            while (fifo.GetFillFrames() >= static_cast<std::uint32_t>(c.readFrames)) {
                float outA[8], outB[8];
                float* destinations[] = {outA, outB};
                ASSERT_TRUE(fifo.Read(destinations, c.readFrames));
                for (std::int32_t i = 0; i < c.readFrames; ++i) {
                    EXPECT_EQ(outA[i], expected) << c.writeFrames << "/" << c.readFrames;
                    EXPECT_EQ(outB[i], -expected);
                    expected += 1.0f;
                }
            }
        }
        // Guards against a loop that hardly read anything. The slowest case, {2, 5}, writes 24
        // frames and reads 20 of them, which leaves expected at 21.
        EXPECT_GT(expected, 13.0f);  // more than the three banks went through
    }
}

}  // namespace WrapperTests
}  // namespace
