/*
 * Tests the value types that cross the plug-in interface: system configurations and their binary
 * image, versions, uuids and endpoint descriptors. The image is six 32-bit words, the first input
 * configuration followed by the first output configuration, each as sample rate, frame count and
 * channel count. MakeConfiguration fills the lists of either configuration class, and Words turns
 * a blob back into numbers for comparison. The lists carry a cursor that writing an image also
 * moves, so the order of calls matters in the tests that walk them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/EndpointDescriptor.h"
#include "kiv/plugin-core/SdkIdentity.h"
#include "kiv/plugin-core/SystemConfiguration.h"

namespace {

using Kiv::Testing::CountingAllocator;

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;
using SdkTypes = Kiv::PluginCore::Testing::AllocatorTest;

// Borrows the blob and does not release it. The size is divided by 4 and rounded down, so trailing
// bytes that do not make a whole word are ignored. The bytes are copied because the buffer may
// have alignment 1.
std::vector<std::uint32_t> Words(IDataBlob* blob) {
    std::vector<std::uint32_t> words(blob->GetSize() / 4);
    std::memcpy(words.data(), blob->GetData(), words.size() * 4);
    return words;
}

// Builds either configuration class from rows of sample rate, frame count and channel count. An
// empty row list leaves that side without configurations, which some tests need.
template <class Configuration>
Ref<Configuration> MakeConfiguration(std::vector<std::vector<std::uint32_t>> inputs,
                                     std::vector<std::vector<std::uint32_t>> outputs) {
    Ref<Configuration> c(NewObject<Configuration>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    auto fill = [&](InputOutputConfigurationEnumerable* list, const auto& items) {
        for (const auto& i : items) {
            // The template keyword is required because the type of c depends on the template
            // parameter. The local reference ends with each pass, and the item lives on through
            // the one the list holds.
            Ref<InputOutputConfiguration> item(c->template CreateObject<InputOutputConfiguration>(i[0], i[1], i[2]));
            list->Add(item.Get());
        }
    };
    fill(c->Inputs(), inputs);
    fill(c->Outputs(), outputs);
    return c;
}

// Sample rate, frame count and channel count, the same values as
// CreateDefaultInputOutputConfiguration gives.
const std::vector<std::uint32_t> Default = {48000, 256, 2};

TEST_F(SdkTypes, DefaultConfigurationImage) {
    auto c = MakeConfiguration<SystemConfiguration2>({Default}, {Default});
    Ref<IDataBlob> image(c->ToDataBlob());
    ASSERT_TRUE(image);
    EXPECT_EQ(Words(image.Get()), (std::vector<std::uint32_t>{48000, 256, 2, 48000, 256, 2}));

    Ref<InputOutputConfiguration> d(CreateDefaultInputOutputConfiguration(*c.Get()));
    EXPECT_EQ(d->GetSampleRate(), 48000u);
    EXPECT_EQ(d->GetFrameCount(), 256u);
    EXPECT_EQ(d->GetChannelCount(), 2u);
}

TEST_F(SdkTypes, WriteToRespectsTheResizeFlag) {
    // Input and output differ just in the channel count, 6 against 2, so an image with the two
    // halves swapped would not match.
    auto c = MakeConfiguration<SystemConfiguration2>({{44100, 128, 6}}, {{44100, 128, 2}});
    struct Case {
        const char* name;
        std::size_t targetSize;
        bool resize;
        std::int32_t result;
        std::size_t sizeAfter;
    };
    // The flag governs growth alone: a 32-byte target is cut to 24 even without it, while a
    // 16-byte one is refused with -5.
    const Case cases[] = {
        {"16 bytes, no resize", 16, false, -5, 16}, {"32 bytes, no resize", 32, false, 0, 24},
        {"24 bytes, no resize", 24, false, 0, 24},  {"empty, resize", 0, true, 0, 24},
        {"16 bytes, resize", 16, true, 0, 24},
    };
    for (const Case& k : cases) {
        Ref<DataBlob> target(c->CreateObject<DataBlob>());
        // A fill pattern that makes it visible whether a refused write touched the target.
        std::vector<unsigned char> fill(k.targetSize, 0xAB);
        target->Assign(fill.data(), fill.size());
        EXPECT_EQ(c->WriteTo(target.Get(), k.resize), k.result) << k.name;
        EXPECT_EQ(target->GetSize(), k.sizeAfter) << k.name;
        if (k.result == 0) {
            EXPECT_EQ(Words(target.Get()), (std::vector<std::uint32_t>{44100, 128, 6, 44100, 128, 2})) << k.name;
        } else {
            // Reading the first byte is valid because the one failing row has a 16-byte target. A
            // failed write must leave both size and contents as they were.
            EXPECT_EQ(static_cast<unsigned char*>(target->GetData())[0], 0xAB) << k.name;
        }
    }
    // A missing target gives -6, even with resizing allowed.
    EXPECT_EQ(c->WriteTo(nullptr, true), -6);
}

TEST_F(SdkTypes, TwoConfigurationsWriteTheFirstAndRefuseAnImage) {
    auto c = MakeConfiguration<SystemConfiguration2>({{44100, 64, 1}, {96000, 512, 8}}, {Default});
    Ref<IDataBlob> image(c->ToDataBlob());
    ASSERT_TRUE(image);
    // The second input, at 96000, does not appear: the image has room for one configuration on
    // each side.
    EXPECT_EQ(Words(image.Get()), (std::vector<std::uint32_t>{44100, 64, 1, 48000, 256, 2}));
    auto single = MakeConfiguration<SystemConfiguration2>({Default}, {Default});
    Ref<IDataBlob> other(single->ToDataBlob());
    // The image itself is well formed; it is refused because this object has two inputs. The
    // comparison below shows that the refusal changed nothing.
    EXPECT_FALSE(c->FromDataBlob(other.Get()));
    Ref<IDataBlob> again(c->ToDataBlob());
    EXPECT_EQ(Words(again.Get()), Words(image.Get()));
}

TEST_F(SdkTypes, FromDataBlobTakesExactlyTwentyFourBytes) {
    // Both classes must follow the same rules, so the body runs through the interface they share.
    for (const bool legacy : {false, true}) {
        Ref<ISystemConfiguration> c;
        if (legacy) {
            // Detach and Reset move the one reference from the concrete Ref to the interface Ref,
            // leaving the count unchanged.
            c.Reset(MakeConfiguration<SystemConfiguration>({Default}, {Default}).Detach());
        } else {
            c.Reset(MakeConfiguration<SystemConfiguration2>({Default}, {Default}).Detach());
        }
        // The seventh word is there so that the 25-byte Assign below reads inside the array, which
        // has 28 bytes.
        const std::uint32_t words[7] = {96000, 512, 6, 96000, 512, 2, 0};
        Ref<DataBlob> image(NewObject<DataBlob>(&CountingAllocator::Allocate, &CountingAllocator::Free));
        EXPECT_FALSE(c->FromDataBlob(nullptr));
        EXPECT_FALSE(c->FromDataBlob(image.Get())) << "no data";
        image->Assign(words, 25);
        EXPECT_FALSE(c->FromDataBlob(image.Get())) << "25 bytes";
        image->Assign(words, 20);
        EXPECT_FALSE(c->FromDataBlob(image.Get())) << "20 bytes";
        // Taken after four refusals, for null, empty, 25 and 20 bytes, to show that none of them
        // stored part of its data.
        Ref<IDataBlob> unchanged(c->ToDataBlob());
        EXPECT_EQ(Words(unchanged.Get()), (std::vector<std::uint32_t>{48000, 256, 2, 48000, 256, 2}));
        image->Assign(words, 24);
        EXPECT_TRUE(c->FromDataBlob(image.Get()));
        Ref<IDataBlob> changed(c->ToDataBlob());
        EXPECT_EQ(Words(changed.Get()), (std::vector<std::uint32_t>{96000, 512, 6, 96000, 512, 2}));
    }
}

TEST_F(SdkTypes, EmptyListsGiveNoImage) {
    // Leaves the input side empty; the second configuration below leaves the output side empty.
    // Either one is enough to prevent an image.
    auto c = MakeConfiguration<SystemConfiguration2>({}, {Default});
    Ref<DataBlob> target(c->CreateObject<DataBlob>());
    // The target exists and may be resized, so -8 can come from nothing but the empty list.
    // ToDataBlob has no result code and reports the same condition as null.
    EXPECT_EQ(c->WriteTo(target.Get(), true), -8);
    EXPECT_EQ(c->ToDataBlob(), nullptr);
    auto legacy = MakeConfiguration<SystemConfiguration>({Default}, {});
    EXPECT_EQ(legacy->ToDataBlob(), nullptr);
}

TEST_F(SdkTypes, LegacyConfigurationHasNoWriteTo) {
    auto c = MakeConfiguration<SystemConfiguration>({Default}, {Default});
    void* out = nullptr;
    // Both ids that promise WriteTo are refused, while the plain binary interface is still
    // answered.
    EXPECT_EQ(c->QueryInterface(IID_ISystemConfiguration2, &out), -1);
    EXPECT_EQ(c->QueryInterface(IID_IBinaryRepresentable2, &out), -1);
    EXPECT_EQ(c->QueryInterface(IID_IBinaryRepresentable, &out), 0);
    static_cast<IBase*>(out)->Release();
    // Limits the history to the blocks that ToDataBlob requests.
    CountingAllocator::Reset();
    Ref<IDataBlob> image(c->ToDataBlob());
    ASSERT_TRUE(image);
    EXPECT_EQ(Words(image.Get()), (std::vector<std::uint32_t>{48000, 256, 2, 48000, 256, 2}));
    // The record (alignment 1), the blob object (16) and its buffer (1); the record is freed again.
    const auto history = CountingAllocator::History();
    // The order counts too: the record is built first, then the blob object, then the buffer its
    // contents are copied into.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].size, 24u);
    EXPECT_EQ(history[0].alignment, 1u);
    EXPECT_EQ(history[1].alignment, 16u);
    EXPECT_EQ(history[2].alignment, 1u);
}

TEST_F(SdkTypes, ConfigurationListsComeBackReset) {
    auto c = MakeConfiguration<SystemConfiguration2>({Default}, {Default});
    Ref<IInputOutputConfigurationEnumerable> inputs(c->GetInputConfigurations());
    Ref<IInputOutputConfiguration> first(inputs->Next());
    // The single configuration has been handed out, so the cursor is at the end.
    EXPECT_EQ(inputs->Next(), nullptr);
    // Asking for the list again rewinds it. Without that, the next call would return null instead
    // of the first configuration.
    Ref<IInputOutputConfigurationEnumerable> again(c->GetInputConfigurations());
    Ref<IInputOutputConfiguration> firstAgain(again->Next());
    EXPECT_EQ(firstAgain.Get(), first.Get());
    // Edits through the list reach the image.
    first->SetChannelCount(8);
    Ref<IDataBlob> image(c->ToDataBlob());
    EXPECT_EQ(Words(image.Get())[2], 8u);
}

TEST_F(SdkTypes, WritingAnImageTakesTheFirstConfigurationByResetAndNext) {
    const std::vector<std::uint32_t> second = {96000, 512, 8};
    auto c = MakeConfiguration<SystemConfiguration2>({Default, second}, {Default});
    auto legacy = MakeConfiguration<SystemConfiguration>({Default, second}, {Default});
    // Borrowed interface pointers; c and legacy keep both objects alive for the whole loop.
    for (ISystemConfiguration* configuration : {static_cast<ISystemConfiguration*>(c.Get()),
                                                static_cast<ISystemConfiguration*>(legacy.Get())}) {
        Ref<IInputOutputConfigurationEnumerable> inputs(configuration->GetInputConfigurations());
        Ref<IInputOutputConfiguration> walked(inputs->Next());
        Ref<IInputOutputConfiguration> last(inputs->Next());
        // Two configurations have been read, so the held list is at its end before the image is
        // written.
        EXPECT_EQ(inputs->Next(), nullptr);
        // Writing rewinds the same list the test holds and reads one entry. The cursor then stands
        // at the second configuration, which the next call returns; had the writer worked on a
        // copy, that call would give null.
        Ref<IDataBlob> image(configuration->ToDataBlob());
        ASSERT_TRUE(image);
        EXPECT_EQ(Words(image.Get())[0], 48000u);
        // The held list now stands past its first configuration.
        Ref<IInputOutputConfiguration> next(inputs->Next());
        EXPECT_EQ(next.Get(), last.Get());
    }
}

TEST_F(SdkTypes, VersionAndUuidEquality) {
    auto make = [](std::uint32_t build) {
        return Ref<SdkVersion>(NewObject<SdkVersion>(&CountingAllocator::Allocate, &CountingAllocator::Free, 2026u,
                                                     1u, 0u, build));
    };
    // a and b are separate objects with equal numbers, so equality must come from the four parts.
    // c differs in the build number alone, which shows that the last part is compared too.
    auto a = make(0), b = make(0), c = make(1);
    EXPECT_TRUE(a->Equals(b.Get()));
    EXPECT_FALSE(a->Equals(c.Get()));
    EXPECT_EQ(a->GetMajor(), 2026u);
    EXPECT_EQ(a->GetMinor(), 1u);
    EXPECT_EQ(a->GetPatch(), 0u);
    EXPECT_EQ(c->GetBuild(), 1u);

    const InterfaceId id = Kiv::Platform::MakeGuid("324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8");
    InterfaceId otherId = id;
    // Changes a single bit in the last byte, so a comparison that stopped before the end of the 16
    // bytes would call the two ids equal.
    otherId.Data4[7] ^= 1;
    Ref<SdkUuid> u(NewObject<SdkUuid>(&CountingAllocator::Allocate, &CountingAllocator::Free, id));
    Ref<SdkUuid> v(NewObject<SdkUuid>(&CountingAllocator::Allocate, &CountingAllocator::Free, id));
    Ref<SdkUuid> w(NewObject<SdkUuid>(&CountingAllocator::Allocate, &CountingAllocator::Free, otherId));
    EXPECT_TRUE(u->Equals(v.Get()));
    EXPECT_FALSE(u->Equals(w.Get()));
    EXPECT_EQ(0, std::memcmp(u->GetUuid(), &id, 16));
}

TEST_F(SdkTypes, NewEndpointDescriptor) {
    Ref<EndpointDescriptor> d(NewObject<EndpointDescriptor>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    Ref<IString> id(d->GetEndpointId());
    EXPECT_STREQ(id->GetText(), "");
    // Without any setter call the numeric fields read 0 and the id is an empty string, not null.
    EXPECT_EQ(d->GetDataFlow(), 0u);
    EXPECT_EQ(d->GetDeviceState(), 0u);
    EXPECT_EQ(d->GetEndpointType(), 0u);
    d->SetEndpointId("{0.0.0.00000000}.{abc}");
    // The number is stored as given and read back unchanged.
    d->SetDataFlow(7);
    Ref<IString> changed(d->GetEndpointId());
    EXPECT_STREQ(changed->GetText(), "{0.0.0.00000000}.{abc}");
    EXPECT_EQ(d->GetDataFlow(), 7u);
}

}  // namespace
