// The proxy plug-ins loaded as a host loads them, driving a simulated DSP
// process through the offload stand-ins.
#include <gtest/gtest.h>

#include <algorithm>

#include "OffloadTestSupport.h"
#include "kiv/offload/DspiMessages.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/IOffloadableProcessor.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/SystemConfiguration.h"
#include "kiv/platform/Utf16.h"
#include "kiv/proxy/ProxyIdentity.h"
#include "kiv/testing/PluginLibrary.h"

namespace Kiv::GenericSdk {
namespace {

using namespace Kiv::PluginCore;
using Kiv::PluginCore::Testing::PluginLibrary;
using namespace Kiv::Offload::Testing;

// The identity is a reference into kProxyIdentities, so expectations come from the same table the
// libraries are built from.
struct Build {
    const char* definitionLibrary;
    const char* processorLibrary;
    const ProxyIdentity& identity;
};
// The position in this table equals the identity index, so kBuilds[0] belongs to kMbcModule and
// kBuilds[1] to kPeqModule in the tests below.
const Build kBuilds[] = {
    {KIV_MBC_PROXY_DEFINITION, KIV_MBC_PROXY_PROCESSOR, kProxyIdentities[0]},
    {KIV_PEQ_PROXY_DEFINITION, KIV_PEQ_PROXY_PROCESSOR, kProxyIdentities[1]},
    {KIV_HL_PROXY_DEFINITION, KIV_HL_PROXY_PROCESSOR, kProxyIdentities[2]},
    {KIV_GEQ_PROXY_DEFINITION, KIV_GEQ_PROXY_PROCESSOR, kProxyIdentities[3]},
};

// Takes over the reference the getter returned, so calls can be nested in an expectation without
// leaking. A null string reads as empty.
std::string Text(IString* text) {
    Ref<IString> owned(text);
    return owned ? owned->GetText() : "";
}

// (rate, frames, channels) of the first input and output of a configuration.
std::vector<std::uint32_t> Formats(ISystemConfiguration* configuration) {
    Ref<ISystemConfiguration> owned(configuration);
    std::vector<std::uint32_t> values;
    if (!owned) return values;
    // Both lists are fetched up front, each with a reference that the Ref in the loop takes over.
    // Input values come first in the result, output values after them.
    for (auto* list : {owned->GetInputConfigurations(), owned->GetOutputConfigurations()}) {
        Ref<IInputOutputConfigurationEnumerable> items(list);
        // Next continues from the enumerator's current position, so the reset makes sure the first
        // item is read.
        items->Reset();
        Ref<IInputOutputConfiguration> item(items->Next());
        values.insert(values.end(), {item->GetSampleRate(), item->GetFrameCount(), item->GetChannelCount()});
    }
    return values;
}

std::vector<std::uint32_t> VersionOf(IDefinition* definition) {
    Ref<ISdkVersion> version(definition->GetVersion());
    return {version->GetMajor(), version->GetMinor(), version->GetPatch(), version->GetBuild()};
}

// Checks the state before any endpoint is configured: identity is complete, while everything that
// comes from the module's record is still zero.
TEST(ProxyDefinitions, EachBuildAnswersItsIdentityAndNoParameters) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.identity.identifier);
        for (const char* path : {build.definitionLibrary, build.processorLibrary}) {
            SCOPED_TRACE(path);
            // Declared before the definition, so the definition is released while its library
            // still exists.
            PluginLibrary library(path);
            Ref<IDefinition> definition;
            // Comparing pointers is enough, because path was taken from this very member.
            if (path == build.definitionLibrary) {
                definition = library.Create<IDefinition>(IID_IDefinition);
            } else {
                auto processor = library.Create<IProcessor>(IID_IProcessor);
                ASSERT_TRUE(processor);
                // The processor may go at the end of this block; the definition lives on through
                // the reference GetDefinition returned.
                definition.Reset(processor->GetDefinition());
            }
            ASSERT_TRUE(definition);
            EXPECT_EQ(Text(definition->GetDisplayName()), build.identity.displayName);
            EXPECT_EQ(Text(definition->GetIdentifier()), build.identity.identifier);
            EXPECT_EQ(Text(definition->GetDescription()), build.identity.description);
            Ref<ISdkUuid> uuid(definition->GetUuid());
            EXPECT_EQ(*uuid->GetUuid(), build.identity.componentUuid);
            EXPECT_TRUE(definition->MatchesUuid(uuid.Get()));
            EXPECT_EQ(VersionOf(definition.Get()), (std::vector<std::uint32_t>{0, 0, 0, 0}));
            EXPECT_EQ(definition->GetCompiledParametersVersion(), 0u);
            EXPECT_EQ(definition->GetParametersVersion(), 1u);
            EXPECT_EQ(definition->GetParametersMinorVersion(), 0u);
            // Six zeros are rate, frames and channels for the input and again for the output: the
            // configuration exists, but its format is not known yet.
            EXPECT_EQ(Formats(definition->CreateSystemConfiguration()), std::vector<std::uint32_t>(6, 0));
            void* out = nullptr;
            EXPECT_EQ(definition->QueryInterface(IID_IDefinition2, &out), PluginCoreNoInterface);
            // Follows from the empty parameter group, whose ToDataBlob gives null as well, as
            // checked below.
            EXPECT_EQ(definition->CreateDefaultParametersImage(nullptr), nullptr);
            Ref<IParameterGroup> parameters(definition->CreateParameters(static_cast<IFeatureConfiguration*>(nullptr)));
            ASSERT_TRUE(parameters);
            Ref<IParameterEnumerable> list(parameters->GetParameters());
            EXPECT_EQ(list->GetCount(), 0u);
            EXPECT_EQ(parameters->ToDataBlob(), nullptr);
            Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
            ASSERT_TRUE(feature);
            EXPECT_EQ(feature->GetImageVersion(), 0u);
            Ref<IDefinition> back(feature->GetDefinition());
            // The feature configuration must lead back to the same object, not to an equal copy,
            // because its image version is read through it.
            EXPECT_EQ(back.Get(), definition.Get());
        }
    }
}

TEST(ProxyDefinitions, SupportedSystemConfigurationsHoldOneInputAndOneOutput) {
    PluginLibrary library(kBuilds[0].definitionLibrary);
    auto definition = library.Create<IDefinition>(IID_IDefinition);
    ASSERT_TRUE(definition);
    Ref<ISystemConfiguration> configuration(definition->CreateSystemConfiguration());
    EXPECT_TRUE(definition->IsSupportedSystemConfiguration(configuration.Get()));
    Ref<IInputOutputConfigurationEnumerable> outputs(configuration->GetOutputConfigurations());
    Ref<IInputOutputConfiguration> second(definition->CreateInputOutputConfiguration());
    // The cast reaches Add, which the interface does not offer. The list is the configuration's
    // own, so the second output makes its count 2 and the same configuration is no longer
    // supported.
    static_cast<InputOutputConfigurationEnumerable*>(outputs.Get())->Add(second.Get());
    EXPECT_FALSE(definition->IsSupportedSystemConfiguration(configuration.Get()));
    EXPECT_FALSE(definition->IsSupportedSystemConfiguration(nullptr));
    // Two format triples make 24 bytes, the size an image with one input and one output needs.
    const std::uint32_t image[6] = {48000, 256, 2, 48000, 256, 2};
    DataBlob blob(&Kiv::Testing::CountingAllocator::Allocate, &Kiv::Testing::CountingAllocator::Free, image,
                  sizeof(image));
    EXPECT_TRUE(definition->IsSupportedSystemConfigurationImage(&blob));
    // 20 bytes cut off the last value, so loading fails before the counts are looked at.
    blob.Assign(image, 20);
    EXPECT_FALSE(definition->IsSupportedSystemConfigurationImage(&blob));
}

TEST(ProxyDefinitions, FactoriesAnswerTheirIdsAndRefuseOuterObjects) {
    struct Case {
        const char* library;
        InterfaceId id;
        std::int32_t expected;
    };
    // The definition build refuses processors and endpoint descriptors, the processor build
    // refuses definitions, and both can create basic objects such as blobs or strings.
    const Case cases[] = {
        {kBuilds[1].definitionLibrary, IID_IDefinition, PluginCoreSuccess},
        {kBuilds[1].definitionLibrary, IID_IProcessor, PluginCoreNoInterface},
        {kBuilds[1].definitionLibrary, IID_IDataBlob, PluginCoreSuccess},
        {kBuilds[1].definitionLibrary, Kiv::GenericSdk::IID_IEndpointDescriptor, PluginCoreNoInterface},
        {kBuilds[1].processorLibrary, IID_IProcessor, PluginCoreSuccess},
        {kBuilds[1].processorLibrary, IID_IDefinition, PluginCoreNoInterface},
        {kBuilds[1].processorLibrary, Kiv::GenericSdk::IID_IEndpointDescriptor, PluginCoreSuccess},
        {kBuilds[1].processorLibrary, IID_IString, PluginCoreSuccess},
    };
    for (const auto& c : cases) {
        PluginLibrary library(c.library);
        auto factory = library.Factory();
        ASSERT_TRUE(factory);
        void* out = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, c.id, &out), c.expected) << c.library;
        if (out != nullptr) static_cast<IBase*>(out)->Release();
        // Any non-null outer object will do here, so the factory itself is passed. The refusal
        // comes before the id is considered: ids that gave PluginCoreNoInterface above also give
        // PluginCoreNoAggregation.
        EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IBase*>(factory.Get()), c.id, &out),
                  PluginCoreNoAggregation);
    }
    PluginLibrary library(kBuilds[1].processorLibrary);
    auto processor = library.Create<IProcessor>(IID_IProcessor);
    void* out = nullptr;
    EXPECT_EQ(processor->QueryInterface(IID_IProcessor2, &out), PluginCoreNoInterface);
    // The second interface belongs to the same object, and its Release gives back the reference
    // that QueryInterface added.
    ASSERT_EQ(processor->QueryInterface(IID_IOffloadableProcessor, &out), PluginCoreSuccess);
    static_cast<IOffloadableProcessor*>(out)->Release();
}

// A processor of one build against the machine's DSP.
class ProxyProcessorTests : public OffloadMachine {
protected:
    // The effects text becomes the simulated module list, in the order given, which is what the
    // duplicate and lookup tests rely on.
    void StartDsp(const std::string& effects, const std::string& name = "test-dsp") {
        ASSERT_TRUE(dsp.Start(name, "family intel\n" + ModuleLine() + "node 11 1 1\n" + effects));
    }
    // Objects of a library go before the library does.
    void Create(const Build& build = kBuilds[0]) {
        // The explicit resets matter when a test calls Create again: assigning the new library
        // first would remove the code the old objects still need.
        offload.Reset();
        processor.Reset();
        library = std::make_unique<PluginLibrary>(build.processorLibrary);
        processor = library->Create<IProcessor>(IID_IProcessor);
        ASSERT_TRUE(processor);
        offload = QueryAs<IOffloadableProcessor>(processor.Get(), IID_IOffloadableProcessor);
        ASSERT_TRUE(offload);
    }
    // Id, type, flow and state all take part in the endpoint search, so the fixed values here must
    // agree with the topology the test wrote.
    bool Configure(const std::u16string& endpoint = kOffloadEndpoint, std::uint32_t type = 0) {
        auto descriptor = library->Create<IEndpointDescriptor>(IID_IEndpointDescriptor);
        descriptor->SetEndpointId(Kiv::Platform::Utf16ToUtf8(endpoint).c_str());
        descriptor->SetDataFlow(1);
        descriptor->SetDeviceState(1);
        descriptor->SetEndpointType(type);
        return offload->ConfigureOffload(descriptor.Get(), &kPlatformModule);
    }
    static Ref<IDataBlob> AssignTo(Ref<IDataBlob> blob, const std::vector<std::uint8_t>& bytes) {
        blob->Assign(bytes.data(), bytes.size());
        return blob;
    }
    // Fills the whole buffer with a pattern first, then lays header and trailer over it. With seed
    // 4 the bytes run 4, 7, 10 and wrap to 0 at index 84, since 84 * 3 + 4 = 256.
    static std::vector<std::uint8_t> Image(std::uint32_t total, const GUID& module, unsigned seed) {
        std::vector<std::uint8_t> image(total);
        for (std::uint32_t i = 0; i < total; ++i) image[i] = static_cast<std::uint8_t>(i * 3 + seed);
        std::uint8_t* payload = kivImageWriteHeader(image.data(), total, module, KivImageTagCompiled, 2);
        // Written last because it takes the finished payload; it occupies the final 4 bytes, so
        // total must leave room for header and trailer.
        kivImageWriteTrailer(image.data() + total - 4, payload, total);
        return image;
    }
    // The log's image and enable lines, in order.
    std::vector<std::string> Traffic() {
        std::vector<std::string> lines;
        // Lines are cut at 50 characters, so tests compare the start of an image line but whole
        // enable lines.
        for (const auto& line : dsp.Log())
            if (line.rfind("image", 0) == 0 || line.rfind("enable", 0) == 0) lines.push_back(line.substr(0, 50));
        return lines;
    }

    // The order of these members matters: they are destroyed in reverse, so both interfaces are
    // released before the library.
    std::unique_ptr<PluginLibrary> library;
    Ref<IProcessor> processor;
    Ref<IOffloadableProcessor> offload;
};

const std::string kMbc = Kiv::Platform::GuidToString(kMbcModule);

TEST_F(ProxyProcessorTests, ConfigureFindsTheModuleAndPublishesItsRecord) {
    WriteTopology({});
    // The wanted module comes second, so finding it proves that the id is compared and not just
    // the first entry taken.
    StartDsp(EffectLine(kPeqModule, 3, 0) + EffectLine(kMbcModule, 10, 1));
    Create();
    // A null endpoint is refused before anything is stored or read, so the availability stays 0.
    EXPECT_FALSE(offload->ConfigureOffload(nullptr, &kPlatformModule));
    EXPECT_EQ(offload->GetModuleAvailability(), 0u);
    ASSERT_TRUE(Configure());
    // 10 is the value of the second entry; 3 would mean the wrong record was taken.
    EXPECT_EQ(offload->GetModuleAvailability(), 10u);
    EXPECT_EQ(offload->GetModuleEnabled(), 1u);
    EXPECT_TRUE(processor->IsInitialised());
    EXPECT_TRUE(processor->GetEnabled());
    Ref<IDefinition> definition(processor->GetDefinition());
    EXPECT_EQ(VersionOf(definition.Get()), (std::vector<std::uint32_t>{100, 200, 300, 400}));
    EXPECT_EQ(definition->GetCompiledParametersVersion(), 2u);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    EXPECT_EQ(feature->GetImageVersion(), 1u);
    // The output repeats the input format, since the definition keeps only the input side of the
    // record.
    EXPECT_EQ(Formats(offload->GetSystemConfiguration()), (std::vector<std::uint32_t>{48000, 32, 2, 48000, 32, 2}));
    EXPECT_TRUE(Traffic().empty()) << "configuring sends nothing";
}

// Runs the sequence a caller uses, initialise and then SetEnabled, and checks the order of the
// messages in the DSP's log.
TEST_F(ProxyProcessorTests, InitialiseSendsTheImageThenTheEnableStateTheCallerAsksFor) {
    struct Case {
        std::uint32_t available;
        bool enabled;
        std::vector<std::string> traffic;  // after the image line
    };
    const Case cases[] = {
        {10, false, {"enable " + kMbc + " 0"}},
        {10, true, {"enable " + kMbc + " 1"}},
        {0, false, {}},
        {0, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "available " << c.available << " enabled " << c.enabled);
        // Gives each case a root of its own, so topology and DSP state of the previous case cannot
        // be found.
        Kiv::Testing::TempSystemRoot caseRoot;
        WriteTopology({});
        StartDsp(EffectLine(kMbcModule, c.available, 0));
        Create();
        ASSERT_TRUE(Configure());
        const auto image = Image(7000, kMbcModule, 4);
        auto blob = AssignTo(library->Create<IDataBlob>(IID_IDataBlob), image);
        // The typed null selects the overload with configurations; it ignores them and forwards
        // only the image and the flag.
        EXPECT_TRUE(processor->InstanceInitialise(static_cast<ISystemConfiguration*>(nullptr), nullptr, blob.Get(),
                                                  c.enabled));
        processor->SetEnabled(c.enabled);  // as the processing object follows up
        auto traffic = Traffic();
        ASSERT_FALSE(traffic.empty());
        EXPECT_EQ(traffic.front().rfind("image " + kMbc + " 7000", 0), 0u);
        traffic.erase(traffic.begin());
        // Available and not enabled sends the command twice: once inside InstanceInitialise and
        // once from the SetEnabled call above. With enabled true only the outer call sends, and
        // with available 0 neither does.
        if (!c.enabled && c.available != 0) {
            // The disable command of the initialisation, then the caller's.
            EXPECT_EQ(traffic, (std::vector<std::string>{"enable " + kMbc + " 0", "enable " + kMbc + " 0"}));
        } else {
            EXPECT_EQ(traffic, c.traffic);
        }
        // The value comes from the list read after the last message, so it shows that the DSP
        // acted on the command.
        EXPECT_EQ(offload->GetModuleEnabled(), c.available != 0 && c.enabled ? 1u : 0u);
        dsp.Stop();
    }
}

TEST_F(ProxyProcessorTests, WithoutItsModuleOrADspTheProcessorStaysSilent) {
    WriteTopology({});
    // The DSP answers, but its list holds only another module, so the transport is attached while
    // the lookup fails.
    StartDsp(EffectLine(kPeqModule, 3, 0));
    Create();
    EXPECT_FALSE(Configure()) << "the list lacks the module";
    EXPECT_EQ(offload->GetModuleAvailability(), 0u);
    EXPECT_FALSE(processor->IsInitialised());
    // The transport exists: an initialisation the caller performs anyway still sends the image.
    auto blob = AssignTo(library->Create<IDataBlob>(IID_IDataBlob), Image(100, kMbcModule, 1));
    // True although the refresh after the send finds no module again: only the send counts.
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(blob.Get()));
    // No record was ever found, so the processor is not switchable, and the traffic count stays at
    // the one image.
    EXPECT_EQ(processor->SetEnabled(true), 0);
    EXPECT_EQ(Traffic().size(), 1u);
    auto empty = library->Create<IDataBlob>(IID_IDataBlob);
    EXPECT_FALSE(processor->InstanceInitialise(static_cast<ISystemConfiguration*>(nullptr), nullptr, empty.Get(), true));
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(empty.Get()));
    EXPECT_EQ(Traffic().size(), 1u) << "an empty image sends nothing";

    // No endpoint with a DSP at all.
    blob.Reset();
    // Both blobs came from the library that Create is about to replace, so they have to go first.
    empty.Reset();
    Create(kBuilds[1]);
    // The search finds no endpoint, so no transport is attached, and the update below fails for
    // that reason and not because of the module.
    EXPECT_FALSE(Configure(u"{0.0.0.00000000}.{no-such-endpoint}"));
    blob = AssignTo(library->Create<IDataBlob>(IID_IDataBlob), Image(100, kPeqModule, 1));
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(blob.Get()));
    // A configuration is still created; its formats are zeros because no record ever reached this
    // definition.
    EXPECT_EQ(Formats(offload->GetSystemConfiguration()), std::vector<std::uint32_t>(6, 0));
}

TEST_F(ProxyProcessorTests, TheFirstOfTwoEntriesWinsAndALongListIsNotFound) {
    WriteTopology({});
    // The two entries of the same module differ in both values, so 7 and 0 can only come from the
    // earlier one.
    StartDsp(EffectLine(kPeqModule, 1, 0) + EffectLine(kMbcModule, 7, 0) + EffectLine(kMbcModule, 9, 1));
    Create();
    ASSERT_TRUE(Configure());
    EXPECT_EQ(offload->GetModuleAvailability(), 7u);
    EXPECT_EQ(offload->GetModuleEnabled(), 0u);
    dsp.Stop();

    std::string many;
    // Every entry is the wanted module, so a failure here can only come from the length of the
    // list.
    for (int i = 0; i < 137; ++i) many += EffectLine(kMbcModule, 5, 0);
    StartDsp(many);
    Create();
    EXPECT_FALSE(Configure()) << "137 records do not fit the receive buffer";
    EXPECT_EQ(offload->GetModuleAvailability(), 0u);
}

// Deinitialising is local: the module on the DSP stays enabled, and the next list read brings both
// flags back.
TEST_F(ProxyProcessorTests, DeinitialiseClearsTheFlagsUntilTheNextRefresh) {
    WriteTopology({});
    StartDsp(EffectLine(kMbcModule, 10, 1));
    Create();
    ASSERT_TRUE(Configure());
    processor->Deinitialise();
    EXPECT_FALSE(processor->IsInitialised());
    EXPECT_FALSE(processor->GetEnabled());
    EXPECT_EQ(processor->SetEnabled(false), 0);
    EXPECT_TRUE(Traffic().empty()) << "not switchable now";
    // Called only for the refresh it performs; the temporary Ref releases the configuration at
    // once.
    Ref<ISystemConfiguration>(offload->GetSystemConfiguration());
    EXPECT_TRUE(processor->IsInitialised());
    EXPECT_TRUE(processor->GetEnabled());
}

// Moves one processor between two endpoints, each with its own simulated DSP, and checks which of
// them receives the image.
TEST_F(ProxyProcessorTests, AnotherEndpointReattachesToItsOwnDsp) {
    const std::u16string second = u"{0.0.0.00000000}.{0ff10ad0-0000-4000-8000-000000000002}";
    WriteTopology({});
    WriteTopology({true, true, "second-dsp", second, u"-2"});
    StartDsp(EffectLine(kMbcModule, 10, 0));
    Kiv::Platform::SimulatedDspProcess other;
    // The availability of 4 differs from the first DSP's 10, so the value read shows which one
    // answered.
    ASSERT_TRUE(other.Start("second-dsp", "family intel\n" + ModuleLine() + "node 11 1 1\n" + EffectLine(kMbcModule, 4, 0)));
    Create();
    ASSERT_TRUE(Configure());
    EXPECT_EQ(offload->GetModuleAvailability(), 10u);
    // The new id differs from the one the platform was attached for, so the old transport is
    // dropped before the list is read.
    ASSERT_TRUE(Configure(second));
    EXPECT_EQ(offload->GetModuleAvailability(), 4u) << "the second endpoint's DSP answers";
    auto blob = AssignTo(library->Create<IDataBlob>(IID_IDataBlob), Image(500, kMbcModule, 2));
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(blob.Get()));
    // Traffic reads the log of the fixture's DSP only; the second one is checked through its own
    // log on the next line.
    EXPECT_TRUE(Traffic().empty()) << "nothing for the first endpoint's DSP";
    EXPECT_EQ(LinesStarting(other.Log(), "image").size(), 1u);
}

// Covers the loss and return of the DSP without a new ConfigureOffload: the processor stays
// attached to the same endpoint throughout.
TEST_F(ProxyProcessorTests, ADspKilledMidStreamLeavesTheProcessorWorking) {
    WriteTopology({});
    StartDsp(EffectLine(kMbcModule, 10, 1));
    Create();
    ASSERT_TRUE(Configure());
    dsp.Stop();
    auto blob = AssignTo(library->Create<IDataBlob>(IID_IDataBlob), Image(9000, kMbcModule, 6));
    // The send fails, yet the refresh still runs and clears the record, which is why the
    // availability below drops to 0 while the flags remain.
    EXPECT_FALSE(processor->InstanceUpdateCompiledParameters(blob.Get()));
    EXPECT_EQ(offload->GetModuleAvailability(), 0u) << "the list could not be read";
    EXPECT_TRUE(processor->IsInitialised()) << "the flags keep their last values";
    // Only the first sample of each channel is set. Process must leave the block untouched,
    // whether or not the DSP is running.
    float left[256] = {0.5f}, right[256] = {-0.25f};
    float* channels[2] = {left, right};
    processor->Process(channels);
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(right[0], -0.25f);
    // Started under the same name, so the transport attached earlier reaches it again and the
    // refresh after the send restores the record.
    StartDsp(EffectLine(kMbcModule, 10, 1));
    EXPECT_TRUE(processor->InstanceUpdateCompiledParameters(blob.Get()));
    EXPECT_EQ(offload->GetModuleAvailability(), 10u);
}

}  // namespace
}  // namespace Kiv::GenericSdk
