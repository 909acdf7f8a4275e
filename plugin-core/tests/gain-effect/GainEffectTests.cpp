// The generic adapters driven through the test gain effect's three real
// libraries, loaded as a host loads them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/ImagelessSystemConfiguration.h"
#include "kiv/testing/PluginLibrary.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/ICompiler.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/SdkIdentity.h"
#include "kiv/plugin-core/SystemConfiguration.h"
#include "kiv/test-gain/KivGainModule.h"
#include "GainEffect.h"

namespace {

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;
using Kiv::PluginCore::Testing::PluginLibrary;
using Kiv::Testing::CountingAllocator;
using Bytes = std::vector<std::uint8_t>;

// An id that differs from the gain effect's, for images and uuid objects that are sound in form
// but must be turned away.
const InterfaceId OtherEffect = Kiv::Platform::MakeGuid("6A1D2F3C-0B7E-4C59-9A41-2E8D5B7C9F11");

// Copies the bytes, so the result stays valid after the blob is reassigned or released. The blob
// must not be null.
Bytes BytesOf(IDataBlob* blob) {
    const auto* data = static_cast<const std::uint8_t*>(blob->GetData());
    return Bytes(data, data + blob->GetSize());
}

// The blob takes its own copy, so a temporary vector may be passed.
Ref<IDataBlob> MakeBlob(const Bytes& bytes) {
    Ref<IDataBlob> blob(NewObject<DataBlob>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    blob->Assign(bytes.data(), bytes.size());
    return blob;
}

// An image written with the container functions: `words` as the payload.
Bytes MakeImage(const char tag[4], const InterfaceId& uuid, std::uint32_t version, const std::vector<std::uint32_t>& words) {
    // The minimum size is that of an image without payload; each word adds 4 bytes, so {128} gives
    // the minimum plus 4.
    const auto total = static_cast<std::uint32_t>(KivImageMinimumSize + 4 * words.size());
    Bytes image(total);
    // Each write function returns the position behind what it wrote, so p walks through the image.
    std::uint8_t* p = kivImageWriteHeader(image.data(), total, uuid, tag, version);
    for (std::uint32_t w : words) p = kivWriteUInt32(p, w);
    // The trailer function is given the start of the payload as well as its end, so it comes after
    // the last word has been written.
    kivImageWriteTrailer(p, image.data() + KivImageHeaderSize, total);
    return image;
}

// Copies the bit pattern instead of converting the value: 1.0f gives 0x3F800000, and NaN or
// infinity reach the image unchanged.
std::uint32_t Bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// The payload is the gain followed by the smoothing. The default arguments give the right header,
// so a test for a refusal replaces just the part it wants wrong.
Bytes ParametersImage(float gainDb, float fade, const InterfaceId& uuid = KivGainEffectUuid,
                      std::uint32_t version = KivGainParametersImageVersion) {
    return MakeImage(KivImageTagParameters, uuid, version, {Bits(gainDb), Bits(fade)});
}

// The libraries are members so that they outlive the Refs in a test body: the final Release of an
// object runs code inside the library that made it.
class GainEffect : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    PluginLibrary processors{KIV_GAIN_PROCESSOR};
    PluginLibrary compilers{KIV_GAIN_COMPILER};
    PluginLibrary definitions{KIV_GAIN_DEFINITION};

    Ref<IDefinition> Definition() { return definitions.Create<IDefinition>(IID_IDefinition); }

    // Returns a borrowed pointer, or null when no parameter has that name. The caller must not
    // release it, and must keep the owner of the list alive while using it.
    static IFloatParameter* FloatNamed(IParameterEnumerable* list, const char* name) {
        // The cursor belongs to the list and stays where the last search stopped, so each search
        // has to rewind it.
        list->Reset();
        while (IParameter* p = list->Next()) {
            // Next hands over a reference; the Ref gives it back on the early return too.
            Ref<IParameter> parameter(p);
            Ref<IString> key(parameter->GetName());
            if (std::string(key->GetText()) == name) {
                auto typed = QueryAs<IFloatParameter>(parameter.Get(), IID_IFloatParameter);
                return typed.Get();  // the list keeps it alive
            }
        }
        return nullptr;
    }
    // Takes the first entry, which is the effect's only feature parameter. The pointer is borrowed
    // and lasts as long as the feature configuration keeps its parameters.
    static IIntegerParameter* RampLength(IFeatureConfiguration* feature) {
        Ref<IParameterEnumerable> list(feature->GetParameters());
        list->Reset();
        Ref<IParameter> first(list->Next());
        return QueryAs<IIntegerParameter>(first.Get(), IID_IIntegerParameter).Get();
    }
    // Returns void because ASSERT_NE needs that. A missing name ends this helper, not the calling
    // test.
    static void SetParameter(IParameterGroup* group, const char* name, float value) {
        Ref<IParameterEnumerable> list(group->GetParameters());
        IFloatParameter* p = FloatNamed(list.Get(), name);
        ASSERT_NE(p, nullptr) << name;
        p->SetValue(value);
    }
    static float GetParameter(IParameterGroup* group, const char* name) {
        Ref<IParameterEnumerable> list(group->GetParameters());
        IFloatParameter* p = FloatNamed(list.Get(), name);
        // NaN is unequal to every value, itself included, so a missing name fails any EXPECT_EQ on
        // the result.
        return p != nullptr ? p->GetValue() : std::numeric_limits<float>::quiet_NaN();
    }
};

// Besides its own role a library also creates shared value types, such as a blob or a string. The
// ids of the other roles are refused with -1.
TEST_F(GainEffect, EachLibraryCreatesOnlyItsOwnRole) {
    struct Case {
        const char* name;
        // The libraries are held by reference, so the table loads nothing a second time.
        const PluginLibrary& library;
        const InterfaceId& id;
        std::int32_t result;
    };
    const Case cases[] = {
        {"definition: IDefinition", definitions, IID_IDefinition, 0},
        {"definition: IDefinition2", definitions, IID_IDefinition2, -1},
        {"definition: ICompiler", definitions, IID_ICompiler, -1},
        {"definition: a blob", definitions, IID_IDataBlob, 0},
        {"compiler: ICompiler", compilers, IID_ICompiler, 0},
        {"compiler: IDefinition", compilers, IID_IDefinition, -1},
        {"compiler: IProcessor", compilers, IID_IProcessor, -1},
        {"processor: IProcessor2", processors, IID_IProcessor2, 0},
        {"processor: IProcessor", processors, IID_IProcessor, 0},
        {"processor: ICompiler", processors, IID_ICompiler, -1},
        {"processor: a string", processors, IID_IString, 0},
    };
    for (const Case& c : cases) {
        Ref<IFactory> factory = c.library.Factory();
        ASSERT_TRUE(factory) << c.name;
        // Starts non-null to show that a refused CreateInstance clears the pointer, unlike a
        // refused QueryInterface on the value objects, which leaves it alone.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(nullptr, c.id, &out), c.result) << c.name;
        if (c.result == 0) {
            static_cast<IBase*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
    Ref<IDefinition> definition = Definition();
    // The factory refuses IID_IDefinition2 as an id to create, yet the definition it makes for
    // IID_IDefinition answers a query for it.
    auto second = QueryAs<IDefinition2>(definition.Get(), IID_IDefinition2);
    EXPECT_TRUE(second);
    // A missing output pointer gets a code of its own, -6, rather than the -1 for an unknown id.
    EXPECT_EQ(definition->QueryInterface(IID_IDefinition, nullptr), -6);
}

TEST_F(GainEffect, DefinitionIdentityAndSystemConfigurations) {
    Ref<IDefinition> definition = Definition();
    ASSERT_TRUE(definition);
    Ref<IString> identifier(definition->GetIdentifier());
    EXPECT_STREQ(identifier->GetText(), "TestGain");
    Ref<ISdkUuid> uuid(definition->GetUuid());
    EXPECT_TRUE(IsSameId(*uuid->GetUuid(), KivGainEffectUuid));
    EXPECT_TRUE(definition->MatchesUuid(uuid.Get()));
    // Of the same type as a matching uuid object, so only the value inside can make the comparison
    // fail.
    Ref<SdkUuid> other(NewObject<SdkUuid>(&CountingAllocator::Allocate, &CountingAllocator::Free, OtherEffect));
    EXPECT_FALSE(definition->MatchesUuid(other.Get()));
    // Null is an ordinary mismatch here, not an error to be reported.
    EXPECT_FALSE(definition->MatchesUuid(nullptr));
    Ref<ISdkVersion> version(definition->GetVersion());
    EXPECT_TRUE(definition->MatchesVersion(version.Get()));
    EXPECT_FALSE(definition->MatchesVersion(nullptr));
    EXPECT_EQ(definition->GetParametersVersion(), KivGainParametersImageVersion);
    EXPECT_EQ(definition->GetCompiledParametersVersion(), KivGainCompiledImageVersion);
    EXPECT_EQ(definition->GetParametersMinorVersion(), 0u);

    Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
    ASSERT_TRUE(QueryAs<ISystemConfiguration2>(system.Get(), IID_ISystemConfiguration2));
    EXPECT_TRUE(definition->IsSupportedSystemConfiguration(system.Get()));
    Ref<IDataBlob> image(system->ToDataBlob());
    EXPECT_TRUE(definition->IsSupportedSystemConfigurationImage(image.Get()));
    // Cuts the image to its first 20 bytes in place. The source is the blob's own buffer, which
    // Assign has to support.
    image->Assign(image->GetData(), 20);
    EXPECT_FALSE(definition->IsSupportedSystemConfigurationImage(image.Get()));
    EXPECT_FALSE(definition->IsSupportedSystemConfigurationImage(nullptr));
    Ref<IInputOutputConfigurationEnumerable> outputs(system->GetOutputConfigurations());
    Ref<IInputOutputConfiguration> second(definition->CreateInputOutputConfiguration());
    // The list belongs to the configuration and is not a copy, so adding to it changes system
    // itself. With a second output the effect no longer supports it.
    outputs->Add(second.Get());
    EXPECT_FALSE(definition->IsSupportedSystemConfiguration(system.Get()));
    EXPECT_FALSE(definition->IsSupportedSystemConfiguration(nullptr));
}

TEST_F(GainEffect, FeatureImageRoundTrip) {
    Ref<IDefinition> definition = Definition();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    // A new configuration starts at the module's default ramp length.
    EXPECT_EQ(RampLength(feature.Get())->GetValue(), 64);
    RampLength(feature.Get())->SetValue(128);
    Ref<IDataBlob> image(feature->ToDataBlob());
    ASSERT_TRUE(image);
    // Compares with an image built by hand, which pins the byte layout. A round trip alone would
    // also pass if writer and reader were wrong in the same way.
    EXPECT_EQ(BytesOf(image.Get()), MakeImage(KivImageTagFeature, KivGainEffectUuid, KivGainFeatureImageVersion, {128}));

    Ref<IFeatureConfiguration> copy(definition->CreateFeatureConfiguration());
    EXPECT_TRUE(copy->FromDataBlob(image.Get()));
    EXPECT_EQ(RampLength(copy.Get())->GetValue(), 128);
    // Writing what was read must give the same bytes again, so no part of the image is lost on the
    // way.
    Ref<IDataBlob> again(copy->ToDataBlob());
    EXPECT_EQ(BytesOf(again.Get()), BytesOf(image.Get()));

    Bytes truncated = BytesOf(image.Get());
    // The header still states the old total, one byte more than the blob now holds.
    truncated.pop_back();
    struct Case {
        const char* name;
        Bytes image;
    };
    // Rows made with MakeImage differ from a valid feature image in one respect, so a wrongly
    // accepted row points at the check that did not act. The out-of-range row has a sound header
    // and fails on its value of 0 alone.
    const Case rejected[] = {
        {"parameters image", ParametersImage(0, 10)},
        {"another effect", MakeImage(KivImageTagFeature, OtherEffect, KivGainFeatureImageVersion, {32})},
        {"another version", MakeImage(KivImageTagFeature, KivGainEffectUuid, 2, {32})},
        {"ramp out of range", MakeImage(KivImageTagFeature, KivGainEffectUuid, KivGainFeatureImageVersion, {0})},
        {"truncated", truncated},
    };
    for (const Case& c : rejected) {
        Ref<IDataBlob> blob = MakeBlob(c.image);
        EXPECT_FALSE(copy->FromDataBlob(blob.Get())) << c.name;
        // The refused images carry lengths other than 128, for instance 32, so a value taken over
        // before the refusal would show here.
        EXPECT_EQ(RampLength(copy.Get())->GetValue(), 128) << c.name;
    }
    EXPECT_FALSE(copy->FromDataBlob(nullptr));
    EXPECT_EQ(QueryAs<IFeatureConfiguration2>(feature.Get(), IID_IFeatureConfiguration2)->WriteTo(nullptr, true), -6);
}

TEST_F(GainEffect, ParametersImageRoundTripAndRejection) {
    Ref<IDefinition> definition = Definition();
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
    ASSERT_TRUE(group);
    // Neither value is a default, so an image written from untouched parameters cannot match.
    SetParameter(group.Get(), "gainDb", -6.5f);
    SetParameter(group.Get(), "crossFadeSmoothing", 50.0f);
    Ref<IDataBlob> image(group->ToDataBlob());
    ASSERT_TRUE(image);
    EXPECT_EQ(BytesOf(image.Get()), ParametersImage(-6.5f, 50.0f));

    // A second group from the same feature configuration has its own values and starts at 0 dB,
    // not at the -6.5 set in the first.
    Ref<IParameterGroup> copy(definition->CreateParameters(feature.Get()));
    EXPECT_EQ(GetParameter(copy.Get(), "gainDb"), 0.0f);
    EXPECT_TRUE(copy->FromDataBlob(image.Get()));
    EXPECT_EQ(GetParameter(copy.Get(), "gainDb"), -6.5f);
    Ref<IDataBlob> again(copy->ToDataBlob());
    EXPECT_EQ(BytesOf(again.Get()), BytesOf(image.Get()));

    const float inf = std::numeric_limits<float>::infinity();
    Bytes beyond = ParametersImage(3, 10);
    beyond.pop_back();  // the header states one byte more than the blob holds
    struct Case {
        const char* name;
        Bytes image;
    };
    // The gain range ends at 24, so 30 is too high. NaN is neither below -96 nor above 24, so two
    // plain comparisons would let it through.
    const Case rejected[] = {
        {"another version", ParametersImage(3, 10, KivGainEffectUuid, 2)},
        {"another effect", ParametersImage(3, 10, OtherEffect)},
        {"feature image", MakeImage(KivImageTagFeature, KivGainEffectUuid, KivGainFeatureImageVersion, {64})},
        {"NaN gain", ParametersImage(std::numeric_limits<float>::quiet_NaN(), 10)},
        {"infinite gain", ParametersImage(inf, 10)},
        {"infinite smoothing", ParametersImage(0, inf)},
        {"gain out of range", ParametersImage(30, 10)},
        {"blob shorter than the image", beyond},
        {"shorter than a header", Bytes(39, 0)},
    };
    for (const Case& c : rejected) {
        Ref<IDataBlob> blob = MakeBlob(c.image);
        EXPECT_FALSE(copy->FromDataBlob(blob.Get())) << c.name;
        EXPECT_EQ(GetParameter(copy.Get(), "gainDb"), -6.5f) << c.name;
        // Both values are checked because a bad image can hold one good value: "infinite
        // smoothing" has a gain of 0, which would replace -6.5 if values were applied one by one
        // before the refusal.
        EXPECT_EQ(GetParameter(copy.Get(), "crossFadeSmoothing"), 50.0f) << c.name;
    }
    // A blob that exists but has no data, a different case from the null pointer below it.
    Ref<IDataBlob> empty(NewObject<DataBlob>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    EXPECT_FALSE(copy->FromDataBlob(empty.Get()));
    EXPECT_FALSE(copy->FromDataBlob(nullptr));
    EXPECT_EQ(QueryAs<IParameterGroup2>(copy.Get(), IID_IParameterGroup2)->WriteTo(nullptr, true), -6);

    // The group keeps the feature configuration that shaped it.
    Ref<IFeatureConfiguration> shaping(copy->GetFeatureConfiguration());
    // The same object comes back, not an equal copy, so whoever changes it changes what the group
    // refers to.
    EXPECT_EQ(shaping.Get(), feature.Get());
    EXPECT_EQ(copy->GetImageVersion(), definition->GetParametersVersion());
}

TEST_F(GainEffect, ParametersFromFeatureImages) {
    Ref<IDefinition> definition = Definition();
    // Carries a valid length of 256, so the 64 expected for it shows that the default was used and
    // nothing was read from the image.
    const Bytes foreign = MakeImage(KivImageTagFeature, OtherEffect, KivGainFeatureImageVersion, {256});
    const Bytes own = MakeImage(KivImageTagFeature, KivGainEffectUuid, KivGainFeatureImageVersion, {256});
    struct Case {
        const char* name;
        const Bytes& image;
        std::int32_t rampLength;
    };
    const Case cases[] = {{"another effect's image: defaults", foreign, 64}, {"own image", own, 256}};
    for (const Case& c : cases) {
        Ref<IDataBlob> blob = MakeBlob(c.image);
        // A foreign image is not a failure here: the group is still created, shaped by the default
        // feature configuration.
        Ref<IParameterGroup> group(definition->CreateParameters(blob.Get()));
        ASSERT_TRUE(group) << c.name;
        Ref<IFeatureConfiguration> feature(group->GetFeatureConfiguration());
        EXPECT_EQ(RampLength(feature.Get())->GetValue(), c.rampLength) << c.name;
        Ref<IDataBlob> defaults(definition->CreateDefaultParametersImage(blob.Get()));
        ASSERT_TRUE(defaults) << c.name;
        // The parameter defaults, 0 dB and 10 ms, do not depend on the ramp length, so both rows
        // expect one image.
        EXPECT_EQ(BytesOf(defaults.Get()), ParametersImage(0, 10)) << c.name;
    }
    // The casts pick the overload; a bare nullptr would fit both. Unlike a foreign image, null
    // gives no group at all.
    EXPECT_EQ(definition->CreateParameters(static_cast<IDataBlob*>(nullptr)), nullptr);
    EXPECT_EQ(definition->CreateParameters(static_cast<IFeatureConfiguration*>(nullptr)), nullptr);
    EXPECT_EQ(definition->CreateDefaultParametersImage(nullptr), nullptr);
}

// Everything a host needs to compile and initialise, made by the definition.
struct Inputs {
    // Declared first, because members are initialised in this order and the others are made from
    // the definition. It is also released last.
    Ref<IDefinition> definition;
    Ref<ISystemConfiguration> system;
    Ref<IFeatureConfiguration> feature;
    Ref<IParameterGroup> parameters;
    Ref<IDataBlob> systemImage, featureImage, parametersImage;

    // The initialisers read the member definition, not d, which is empty after the move. The
    // definition must not be null.
    explicit Inputs(Ref<IDefinition> d, float gainDb = 0.0f)
        : definition(std::move(d)),
          system(definition->CreateSystemConfiguration()),
          feature(definition->CreateFeatureConfiguration()),
          parameters(definition->CreateParameters(feature.Get())) {
        Ref<IParameterEnumerable> list(parameters->GetParameters());
        list->Reset();
        Ref<IParameter> gain(list->Next());
        // The gain is the first parameter in the list. It has to be set before the images are
        // written below, or parametersImage would hold the default.
        QueryAs<IFloatParameter>(gain.Get(), IID_IFloatParameter)->SetValue(gainDb);
        // ToDataBlob returns a reference the caller owns; Reset takes it over.
        systemImage.Reset(system->ToDataBlob());
        featureImage.Reset(feature->ToDataBlob());
        parametersImage.Reset(parameters->ToDataBlob());
    }
};

// Compiling from images and compiling from objects must agree byte for byte, so a host may use
// either way.
TEST_F(GainEffect, CompilerGivesOneImageThroughBothSlots) {
    Ref<ICompiler> compiler = compilers.Create<ICompiler>(IID_ICompiler);
    ASSERT_TRUE(compiler);
    Inputs in(Definition(), -6.0f);
    Ref<IDataBlob> fromImages(
        compiler->Compile(in.systemImage.Get(), in.featureImage.Get(), in.parametersImage.Get()));
    ASSERT_TRUE(fromImages);
    Ref<IDataBlob> fromObjects(compiler->Compile(in.system.Get(), in.feature.Get(), in.parameters.Get()));
    ASSERT_TRUE(fromObjects);
    EXPECT_EQ(BytesOf(fromObjects.Get()), BytesOf(fromImages.Get()));
    // A repeated call would differ if bytes that were never set, such as padding, reached the
    // image.
    Ref<IDataBlob> repeated(compiler->Compile(in.system.Get(), in.feature.Get(), in.parameters.Get()));
    EXPECT_EQ(BytesOf(repeated.Get()), BytesOf(fromImages.Get()));

    // The COMP header: the effect's uuid and compiled-parameters version.
    const std::uint8_t* position = static_cast<const std::uint8_t*>(fromImages->GetData());
    // On success this moves position behind the header, so the reads below start at the payload.
    EXPECT_EQ(kivImageReadHeader(&position, fromImages->GetSize(), KivGainEffectUuid, KivImageTagCompiled,
                                 in.definition->GetCompiledParametersVersion()),
              0);
    // Payload: configuration section, reserved, ramp length, linear gain.
    std::uint32_t words[8];
    // Takes 32 bytes: the configuration section in words 0 to 5, the reserved word 6 and the ramp
    // length in word 7. The gain follows at byte 32.
    std::memcpy(words, position, sizeof(words));
    EXPECT_EQ(words[0], 256u);
    EXPECT_EQ(words[2], 48000u);
    EXPECT_EQ(words[6], 0u);
    EXPECT_EQ(words[7], 64u);
    float linear;
    std::memcpy(&linear, position + 32, 4);
    // Decibels become an amplitude factor: 10^(-6/20) is about 0.5012.
    EXPECT_NEAR(linear, std::pow(10.0, -6.0 / 20.0), 1e-6);
}

// A system configuration whose image is 20 bytes.
class ShortSystemConfiguration final : public Object<ShortSystemConfiguration, ISystemConfiguration> {
public:
    using Object::Object;
    // ISystemConfiguration2 is not among the ids, so the adapters have just the basic interface to
    // work with.
    static bool Answers(const InterfaceId& iid) { return IsOneOf(iid, {IID_ISystemConfiguration}); }
    // A null source with a size gives zero-filled bytes, here 20 of them. The caller owns the
    // returned reference.
    IDataBlob* ToDataBlob() override { return CreateObject<DataBlob>(nullptr, 20); }
    bool FromDataBlob(IDataBlob*) override { return false; }
    IInputOutputConfigurationEnumerable* GetInputConfigurations() override { return nullptr; }
    IInputOutputConfigurationEnumerable* GetOutputConfigurations() override { return nullptr; }
};

TEST_F(GainEffect, CompilerRefusals) {
    Ref<ICompiler> compiler = compilers.Create<ICompiler>(IID_ICompiler);
    Inputs in(Definition());
    Ref<ShortSystemConfiguration> shortSystem(
        NewObject<ShortSystemConfiguration>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    // The object itself is well formed; the refusal has to come from the length of the image it
    // writes.
    EXPECT_EQ(compiler->Compile(shortSystem.Get(), in.feature.Get(), in.parameters.Get()), nullptr);
    EXPECT_EQ(compiler->Compile(static_cast<ISystemConfiguration*>(nullptr), in.feature.Get(), in.parameters.Get()),
              nullptr);

    Ref<IDataBlob> foreign = MakeBlob(ParametersImage(0, 10, OtherEffect));
    Ref<IDataBlob> nan = MakeBlob(ParametersImage(std::numeric_limits<float>::quiet_NaN(), 10));
    Bytes system = BytesOf(in.systemImage.Get());
    // Keeps the genuine first 20 bytes, so the length is what is wrong and not the content.
    system.resize(20);
    Ref<IDataBlob> shortImage = MakeBlob(system);
    Bytes truncated = BytesOf(in.parametersImage.Get());
    truncated.pop_back();
    Ref<IDataBlob> truncatedImage = MakeBlob(truncated);
    struct Case {
        const char* name;
        IDataBlob* system;
        IDataBlob* feature;
        IDataBlob* parameters;
    };
    // Each row spoils one input and leaves the other two valid, so a null result can be traced to
    // that input.
    const Case cases[] = {
        {"another effect's parameters", in.systemImage.Get(), in.featureImage.Get(), foreign.Get()},
        {"NaN parameter", in.systemImage.Get(), in.featureImage.Get(), nan.Get()},
        {"truncated parameters", in.systemImage.Get(), in.featureImage.Get(), truncatedImage.Get()},
        {"system image of 20 bytes", shortImage.Get(), in.featureImage.Get(), in.parametersImage.Get()},
        {"parameters as feature", in.systemImage.Get(), in.parametersImage.Get(), in.parametersImage.Get()},
        {"null feature", in.systemImage.Get(), nullptr, in.parametersImage.Get()},
    };
    for (const Case& c : cases) {
        // Compile reports failure by null alone; there is no code to tell the reasons apart.
        EXPECT_EQ(compiler->Compile(c.system, c.feature, c.parameters), nullptr) << c.name;
    }
}

// Audio buffers of one block, 32-byte aligned.
struct Block {
    // The same number as the first word of the compiled configuration section checked above.
    static constexpr std::uint32_t Frames = 256;
    alignas(32) float left[Frames];
    alignas(32) float right[Frames];
    // Points into this object's own arrays, so a Block must not be copied: the copy's pointers
    // would still lead to the original's samples.
    float* channels[2] = {left, right};
    void Fill(float value) {
        for (std::uint32_t i = 0; i < Frames; ++i) left[i] = right[i] = value;
    }
};

// Adds the compile step to the fixture, since a processor takes a compiled image and not a
// parameters image.
class GainProcessor : public GainEffect {
protected:
    // The compiler and the inputs are released on return; only the image lives on. Null comes back
    // when the compile fails.
    Ref<IDataBlob> CompiledImage(float gainDb) {
        Ref<ICompiler> compiler = compilers.Create<ICompiler>(IID_ICompiler);
        Inputs in(Definition(), gainDb);
        return Ref<IDataBlob>(compiler->Compile(in.systemImage.Get(), in.featureImage.Get(), in.parametersImage.Get()));
    }
};

TEST_F(GainProcessor, NewProcessor) {
    Ref<IProcessor2> processor = processors.Create<IProcessor2>(IID_IProcessor2);
    ASSERT_TRUE(processor);
    // Before initialisation the getters answer with fixed values, latency 0 and enabled, while
    // SetEnabled is refused with a code.
    EXPECT_FALSE(processor->IsInitialised());
    EXPECT_EQ(processor->GetLatency(), 0u);
    EXPECT_TRUE(processor->GetEnabled());
    EXPECT_EQ(processor->SetEnabled(false), -1003000);
    Ref<IDataBlob> image = CompiledImage(0);
    // The image itself is valid; it is refused because there is no running instance to update.
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(image.Get()));
    Block block;
    block.Fill(1.0f);
    processor->Process(block.channels);
    // Without an instance, Process leaves the caller's samples as they are.
    EXPECT_EQ(block.left[0], 1.0f);
    // Must do nothing on a processor that was never initialised.
    processor->Deinitialise();
    // The definition comes from the processor library, so a host can compare versions without
    // loading the definition library.
    Ref<IDefinition> definition(processor->GetDefinition());
    EXPECT_EQ(definition->GetCompiledParametersVersion(), KivGainCompiledImageVersion);
}

TEST_F(GainProcessor, InitialiseProcessUpdateAndRelease) {
    Ref<IProcessor2> processor = processors.Create<IProcessor2>(IID_IProcessor2);
    Inputs in(Definition());
    // Both images are compiled before the allocator is reset, so the history below holds only what
    // initialising allocates.
    Ref<IDataBlob> half = CompiledImage(-6.0f);
    Ref<IDataBlob> quarter = CompiledImage(-12.0f);
    ASSERT_TRUE(half && quarter);

    CountingAllocator::Reset();
    ASSERT_EQ(processor->InstanceInitialise2(in.systemImage.Get(), in.featureImage.Get(), half.Get(), true), 0);
    EXPECT_TRUE(processor->IsInitialised());
    EXPECT_TRUE(processor->GetEnabled());
    for (const auto& record : CountingAllocator::History()) {
        EXPECT_GE(record.alignment, 1u);
        // Blocks at least as large as the compiled record must be 32-byte aligned; for smaller
        // ones a non-zero alignment is enough.
        if (record.size >= sizeof(KivGainCompiledParameters)) {
            EXPECT_EQ(record.alignment, 32u) << record.size;
        }
    }

    // The real-time calls allocate nothing.
    const std::size_t allocations = CountingAllocator::History().size();
    Block block;
    block.Fill(1.0f);
    processor->Process(block.channels);
    // The last sample on the left and the first on the right are both at -6 dB: the gain given at
    // initialisation applies from the first sample, without a glide.
    EXPECT_NEAR(block.left[Block::Frames - 1], std::pow(10.0, -6.0 / 20.0), 1e-6);
    EXPECT_NEAR(block.right[0], std::pow(10.0, -6.0 / 20.0), 1e-6);
    // The new gain is a target and not a jump, so only samples behind the glide can be compared
    // exactly.
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(quarter.Get()));
    block.Fill(1.0f);
    processor->Process(block.channels);  // glides over 64 samples
    // Sample 255 lies well behind the 64-sample glide, so it has reached 10^(-12/20), about
    // 0.2512.
    EXPECT_NEAR(block.left[Block::Frames - 1], std::pow(10.0, -12.0 / 20.0), 1e-6);
    EXPECT_EQ(processor->GetLatency(), 0u);
    processor->Reset();
    // A null block has to be tolerated, without an allocation either.
    processor->Process(nullptr);
    // Covers the calls since the count was taken: processing, the update, the latency query and
    // the reset.
    EXPECT_EQ(CountingAllocator::History().size(), allocations);

    // A rejected update keeps the running parameters.
    Ref<IDataBlob> foreign = MakeBlob(MakeImage(KivImageTagCompiled, OtherEffect, 1, std::vector<std::uint32_t>(10)));
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(foreign.Get()));
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(nullptr));
    block.Fill(1.0f);
    processor->Process(block.channels);
    // Checked at the first sample, unlike after the accepted update: the earlier glide has ended,
    // and refused updates must not start another.
    EXPECT_NEAR(block.left[0], std::pow(10.0, -12.0 / 20.0), 1e-6);

    processor->Deinitialise();
    // The second call finds nothing left to release and must not free the instance twice.
    processor->Deinitialise();
    EXPECT_FALSE(processor->IsInitialised());
    // After Deinitialise the processor refuses this call with the same code as one that was never
    // initialised.
    EXPECT_EQ(processor->SetEnabled(true), -1003000);
}

TEST_F(GainProcessor, InitialiseFromObjectsAndAgainWithoutLeaks) {
    Ref<IProcessor2> processor = processors.Create<IProcessor2>(IID_IProcessor2);
    Inputs in(Definition());
    Ref<IDataBlob> compiled = CompiledImage(0);
    // The overload taking objects. Its last argument sets the initial enabled state, which the
    // next line reads back.
    EXPECT_EQ(processor->InstanceInitialise2(in.system.Get(), in.feature.Get(), compiled.Get(), false), 0);
    EXPECT_FALSE(processor->GetEnabled());
    EXPECT_EQ(processor->SetEnabled(true), 0);
    // Initialising again releases the running instance first.
    EXPECT_EQ(processor->InstanceInitialise2(in.system.Get(), in.feature.Get(), compiled.Get(), true), 0);
    EXPECT_TRUE(processor->IsInitialised());
    // The legacy slots do nothing.
    EXPECT_FALSE(processor->InstanceInitialise(in.system.Get(), in.feature.Get(), compiled.Get(), true));
    EXPECT_FALSE(processor->InstanceInitialise(in.systemImage.Get(), in.featureImage.Get(), compiled.Get(), true));
    // Released while initialised: the fixture checks that the instance was freed.
}

TEST_F(GainProcessor, InitialiseRefusals) {
    Ref<IProcessor2> processor = processors.Create<IProcessor2>(IID_IProcessor2);
    Inputs in(Definition());
    Ref<IDataBlob> compiled = CompiledImage(0);
    Ref<IDataBlob> foreign = MakeBlob(MakeImage(KivImageTagCompiled, OtherEffect, 1, std::vector<std::uint32_t>(10)));
    // Too short, so it is turned away with -6 before the module sees its values.
    Ref<IDataBlob> shortSystem = MakeBlob(Bytes(20, 0));
    Bytes truncated = BytesOf(compiled.Get());
    truncated.pop_back();
    Ref<IDataBlob> truncatedImage = MakeBlob(truncated);
    // Has the length of a system image, so it passes the check that stops the 20-byte one, and the
    // module's own code -1003001 comes back.
    Ref<IDataBlob> badRate = MakeBlob(Bytes(24, 0));  // sample rate 0: the module refuses
    // A sound FEAT image whose ramp length the module refuses: its own code comes back.
    Ref<IDataBlob> zeroRamp =
        MakeBlob(MakeImage(KivImageTagFeature, KivGainEffectUuid, KivGainFeatureImageVersion, {0}));
    // The module is asked directly for its code, so the table states that the code passes through
    // unchanged without repeating the number.
    const KivGainFeatureConfig zeroRampRecord{0};
    const std::int32_t refusedRamp = kivGainCheckFeatureConfiguration(&zeroRampRecord);
    // Makes sure this code cannot be mistaken for a small adapter code such as -6, which would let
    // the last row pass for the wrong reason.
    ASSERT_LT(refusedRamp, -1000000);
    struct Case {
        const char* name;
        IDataBlob* system;
        IDataBlob* feature;
        IDataBlob* compiled;
        std::int32_t result;
    };
    const Case cases[] = {
        {"null compiled", in.systemImage.Get(), in.featureImage.Get(), nullptr, -6},
        {"null system", nullptr, in.featureImage.Get(), compiled.Get(), -6},
        {"another effect's image", in.systemImage.Get(), in.featureImage.Get(), foreign.Get(), -6},
        {"truncated image", in.systemImage.Get(), in.featureImage.Get(), truncatedImage.Get(), -6},
        {"system image of 20 bytes", shortSystem.Get(), in.featureImage.Get(), compiled.Get(), -6},
        {"parameters as feature", in.systemImage.Get(), in.parametersImage.Get(), compiled.Get(), -6},
        {"configuration the module refuses", badRate.Get(), in.featureImage.Get(), compiled.Get(), -1003001},
        {"feature values the module refuses", in.systemImage.Get(), zeroRamp.Get(), compiled.Get(), refusedRamp},
    };
    // One processor serves all rows, so a refusal must leave nothing behind that changes the next
    // result.
    for (const Case& c : cases) {
        CountingAllocator::Reset();
        EXPECT_EQ(processor->InstanceInitialise2(c.system, c.feature, c.compiled, true), c.result) << c.name;
        EXPECT_FALSE(processor->IsInitialised()) << c.name;
        // A missing system or compiled image has to be noticed before the first allocation. For
        // the other rows allocations are allowed.
        if (c.system == nullptr || c.compiled == nullptr) {
            EXPECT_TRUE(CountingAllocator::History().empty()) << c.name << ": allocated";
        }
    }
    Ref<ShortSystemConfiguration> shortObject(
        NewObject<ShortSystemConfiguration>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    // The length is checked for objects too, with the same code as for a short image.
    EXPECT_EQ(processor->InstanceInitialise2(shortObject.Get(), in.feature.Get(), compiled.Get(), true), -6);

    // The host refuses the instance memory: the feature record, the compiled
    // record, then the instance are allocated.
    CountingAllocator::FailAllocation(3);
    // Two allocations have succeeded when the third fails, so this path also has to give back both
    // records.
    EXPECT_EQ(processor->InstanceInitialise2(in.systemImage.Get(), in.featureImage.Get(), compiled.Get(), true),
              -1001001);
    EXPECT_FALSE(processor->IsInitialised());
}

// The build variants some effects' libraries use, on the same module.
struct GainWithoutImageCaches : KivTestGainEffect {
    // The base type does not declare this member, so the adapter falls back on a default there;
    // declaring it here overrides that default.
    static constexpr bool ProcessorImageCaches = false;
};
// Static members are found by name in the traits type, so these declarations hide the base's
// without any virtual call. The rest is inherited unchanged.
struct GainFeatureWriteKeepsTarget : KivTestGainEffect {
    static constexpr bool FeatureWriteEmptiesTarget = false;
    // Returning false makes each attempt to write the feature image fail before there is anything
    // to write.
    static bool FillFeatureRecord(const List&, FeatureRecord&) { return false; }  // the size cannot be computed
};
// Differs from its base in the flag alone, so a different outcome can only come from it.
struct GainFeatureWriteEmptiesTarget : GainFeatureWriteKeepsTarget {
    static constexpr bool FeatureWriteEmptiesTarget = true;
};
// A parameter record whose image size the module refuses.
KivModuleResult RefuseImageSize(const KivGainParameters*, std::uint64_t*) noexcept { return -1004000; }
// A short name for the table below, which copies its entries.
constexpr auto kGainVerbs = kivGainModuleVerbs;
struct GainParametersImageRefused : KivTestGainEffect {
    // The entries are positional and must follow the member order of ModuleVerbs. RefuseImageSize
    // is ninth, the place of GetParametersImageSize; two swapped entries of one signature would
    // still compile.
    static constexpr ModuleVerbs<KivGainFeatureConfig, KivGainParameters, KivGainCompiledParameters> Verbs = {
        kGainVerbs.CheckFeatureConfiguration, kGainVerbs.GetFeatureConfigurationImageSize,
        kGainVerbs.WriteFeatureConfigurationImage, kGainVerbs.GetFeatureConfigurationSizeFromImage,
        kGainVerbs.ReadFeatureConfigurationImage, kGainVerbs.CheckParameters, kGainVerbs.GetParametersSize,
        kGainVerbs.InitialiseParameters, RefuseImageSize, kGainVerbs.WriteParametersImage,
        kGainVerbs.GetParametersSizeFromImage, kGainVerbs.ReadParametersImage, kGainVerbs.GetCompiledParametersSize,
        kGainVerbs.GetCompileScratchSize, kGainVerbs.CompileParameters, kGainVerbs.GetCompiledParametersImageSize,
        kGainVerbs.WriteCompiledParametersImage, kGainVerbs.GetCompiledParametersSizeFromImage,
        kGainVerbs.ReadCompiledParametersImage, kGainVerbs.GetInstanceSize, kGainVerbs.Init, kGainVerbs.Release,
        kGainVerbs.Process, kGainVerbs.Reset, kGainVerbs.GetCurrentLatency, kGainVerbs.GetEnabled,
        kGainVerbs.SetEnabled, kGainVerbs.SetCompiledParameters};
};

using Kiv::Testing::ImagelessSystemConfiguration;

// Creates the processor directly in the test program, because the libraries are built from
// KivTestGainEffect only and cannot supply a variant.
template <class Traits>
Ref<IProcessor2> MakeProcessor() {
    return Ref<IProcessor2>(NewObject<EffectProcessor<Traits>>(&CountingAllocator::Allocate, &CountingAllocator::Free));
}

TEST_F(GainProcessor, BuildsWithoutImageCachesReportTheirOwnCodes) {
    Inputs in(Definition());
    Ref<IDataBlob> compiled = CompiledImage(0);
    // Not a null pointer: the blob exists but has no bytes, so it gets past a null check and meets
    // the later ones.
    Ref<IDataBlob> noData(NewObject<DataBlob>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    Ref<ImagelessSystemConfiguration> imageless(
        NewObject<ImagelessSystemConfiguration>(&CountingAllocator::Allocate, &CountingAllocator::Free));
    struct Case {
        const char* name;
        Ref<IProcessor2> processor;
        std::int32_t systemWithoutData;
        std::int32_t objectWithoutImage;
    };
    // The same two bad inputs give different codes in the two builds: -6 and -8 with caches,
    // -1003000 and -6 without. A host can see these codes, so both sets are pinned.
    Case cases[] = {
        {"with caches", MakeProcessor<KivTestGainEffect>(), -6, -8},
        {"without caches", MakeProcessor<GainWithoutImageCaches>(), -1003000, -6},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.processor->InstanceInitialise2(noData.Get(), in.featureImage.Get(), compiled.Get(), true),
                  c.systemWithoutData)
            << c.name;
        EXPECT_EQ(c.processor->InstanceInitialise2(imageless.Get(), in.feature.Get(), compiled.Get(), true),
                  c.objectWithoutImage)
            << c.name;
        // Follows two refusals on the same processor, which must not keep it from initialising
        // with good input.
        EXPECT_EQ(c.processor->InstanceInitialise2(in.system.Get(), in.feature.Get(), compiled.Get(), true), 0) << c.name;
        Block block;
        block.Fill(0.5f);
        c.processor->Process(block.channels);
        // 0 dB is a factor of 1, so the sample must come back exactly.
        EXPECT_EQ(block.left[0], 0.5f) << c.name;  // 0 dB
    }
}

TEST_F(GainEffect, FailedFeatureWriteEmptiesTheTargetUnlessTheBuildKeepsIt) {
    // Generic because the two configurations are different types. It takes over the reference
    // passed in, so the caller must not release it.
    auto check = [](auto* feature, bool kept, const char* name) {
        Ref<IFeatureConfiguration2> f(feature);
        Ref<DataBlob> target(NewObject<DataBlob>(&CountingAllocator::Allocate, &CountingAllocator::Free, "previous", 8));
        // Both builds report the failure with -8; only what becomes of the target differs.
        EXPECT_EQ(f->WriteTo(target.Get(), true), -8) << name;
        // The target starts with the 8 bytes of "previous", so the size tells whether they were
        // kept.
        EXPECT_EQ(target->GetSize(), kept ? 8u : 0u) << name;
        // A failed write gives null instead of an empty blob, whichever way the flag stands.
        EXPECT_EQ(f->ToDataBlob(), nullptr) << name;
    };
    check(NewObject<EffectFeatureConfiguration<GainFeatureWriteKeepsTarget>>(&CountingAllocator::Allocate,
                                                                             &CountingAllocator::Free, nullptr),
          true, "keeps");
    check(NewObject<EffectFeatureConfiguration<GainFeatureWriteEmptiesTarget>>(&CountingAllocator::Allocate,
                                                                               &CountingAllocator::Free, nullptr),
          false, "empties");
}

// The parameter counterpart of the test above, without a build flag: a failed write empties the
// target.
TEST_F(GainEffect, FailedParameterWriteLeavesTheTargetEmpty) {
    Ref<IParameterGroup2> group(NewObject<EffectParameterGroup<GainParametersImageRefused>>(
        &CountingAllocator::Allocate, &CountingAllocator::Free, nullptr, nullptr));
    Ref<DataBlob> target(NewObject<DataBlob>(&CountingAllocator::Allocate, &CountingAllocator::Free, "previous", 8));
    // The module's refusal code, -1004000, is not passed on; the writer reports its own -8.
    EXPECT_EQ(group->WriteTo(target.Get(), true), -8);
    EXPECT_EQ(target->GetSize(), 0u) << "the old bytes are gone";
    EXPECT_EQ(group->ToDataBlob(), nullptr);
}

}  // namespace
