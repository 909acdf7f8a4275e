// The crosstalk-cancellation translator as the hub uses it: loaded through
// the translator registry beside the general-purpose one, chosen for the
// crosstalk cancellation component, translating requirement lists into its
// real parameter group and relaxing the gain and crossover when describing.
#include <filesystem>
#include <map>
#include <optional>

#include "TranslatorTestSupport.h"
#include "kiv/app-utils/TranslatorPluginRegistry.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/PluginLibrary.h"
#include "kiv/testing/TempDirectory.h"

namespace {

using namespace TranslatorTest;
using Kiv::GenericSdk::IFeatureConfiguration;
using Kiv::PluginCore::Testing::PluginLibrary;
using Kiv::RequirementsTranslation::AppUtils::PluginRegistry;
using Kiv::Testing::CountingAllocator;

// Runs the translator through the same path as the hub: both translator libraries are copied into
// a temporary directory, a registry is initialised on it, and the registry picks a translator for
// the real component definition. The tests then check which definitions each translator accepts,
// how requirement lists become parameter groups, and how a group is described. SetUp builds the
// chain definition, feature, translator, factory, and each later step uses an earlier one. Host
// memory goes through the counting allocator, so what the tests create has to be released before
// the base TearDown.
class CtcTranslation : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    void SetUp() override
    {
        AllocatorTest::SetUp();
        // Both libraries lie side by side, so finding the right translator is a real choice
        // between two candidates.
        for (const char* library : {KIV_GENERAL_TRANSLATOR_LIBRARY, KIV_CTC_TRANSLATOR_LIBRARY}) {
            std::filesystem::copy_file(library, m_dir.Path() / std::filesystem::path(library).filename());
        }
        m_registry.emplace().Initialise(Kiv::Platform::Utf8ToUtf16(m_dir.Path().string()), true,
                                        &CountingAllocator::Allocate, &CountingAllocator::Free);
        m_definition = m_library.Create<IDefinition>(Kiv::GenericSdk::IID_IDefinition);
        // A failed ASSERT leaves SetUp here, so the steps below do not run on a null definition.
        ASSERT_TRUE(m_definition);
        m_feature.Reset(m_definition->CreateFeatureConfiguration());
        m_translator.Reset(m_registry->FindTranslatorFor(m_definition.Get()));
        ASSERT_TRUE(m_translator);
        // The factory comes from the chosen translator, and BuildList makes the requirement lists
        // with it.
        m_factory.Reset(m_registry->GetFactory(m_translator.Get()));
        ASSERT_TRUE(m_factory);
    }
    void TearDown() override
    {
        // Objects are released before the registry that supplied them, and everything before the
        // base class's TearDown. Resetting the registry first could leave the translator and
        // factory pointing into an unloaded library.
        m_factory.Reset();
        m_translator.Reset();
        m_feature.Reset();
        m_definition.Reset();
        m_registry.reset();
        AllocatorTest::TearDown();
    }

    // Members are destroyed in reverse order, so the directory outlives the registry working on
    // it, and m_library outlives the definition created from it.
    Kiv::Testing::TempDirectory m_dir;
    std::optional<PluginRegistry> m_registry;
    PluginLibrary m_library{KIV_DYNAMIC_CTC_DEFINITION_LIBRARY};
    Ref<IDefinition> m_definition;
    Ref<IFeatureConfiguration> m_feature;
    Ref<ITranslator2> m_translator;
    Ref<IFactory> m_factory;
};

TEST_F(CtcTranslation, ServesExactlyTheCrosstalkCancellation)
{
    // An id other than the crosstalk component's, so the general-purpose translator has something
    // to claim.
    const InterfaceId other = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
    Ref<IdentityDefinition> someOther(NewObject<IdentityDefinition>(Allocate, Free, other));
    EXPECT_TRUE(m_translator->CanTranslate(m_definition.Get()));
    EXPECT_FALSE(m_translator->CanTranslate(someOther.Get()));
    EXPECT_FALSE(m_translator->CanTranslate(nullptr));
    // The general-purpose translator serves the other component, not this one.
    Ref<ITranslator2> general(m_registry->FindTranslatorFor(someOther.Get()));
    ASSERT_TRUE(general);
    EXPECT_NE(general.Get(), m_translator.Get());
    EXPECT_FALSE(general->CanTranslate(m_definition.Get()));
}

TEST_F(CtcTranslation, RequirementCases)
{
    // A path in `expected` names nested groups with slashes. Values that a list leaves out keep
    // their defaults: the head position case sets X and Z and still expects 0.3 for Y. An unknown
    // name fails the whole translation when mandatory and is skipped when optional, as the two
    // "gainDB" cases show.
    struct Case {
        const char* what;
        std::vector<Req> requirements;
        bool translates;
        std::vector<std::pair<const char*, double>> expected;
    } cases[] = {
        {"empty list: defaults", {}, true, {{"gainDb", 0.0}, {"crossoverFrequency", 100.0}, {"HostSystemState/hingeAngle", 110.0}}},
        {"top-level floats", {F("gainDb", 4.5f), F("crossoverFrequency", 250.0f)}, true,
         {{"gainDb", 4.5}, {"crossoverFrequency", 250.0}}},
        {"nested head position",
         {C("ListenerSystemState", {C("HeadPosition", {F("vector3DX", 0.25f), F("vector3DZ", -2.0f)})})}, true,
         {{"ListenerSystemState/HeadPosition/vector3DX", 0.25}, {"ListenerSystemState/HeadPosition/vector3DY", 0.3f},
          {"ListenerSystemState/HeadPosition/vector3DZ", -2.0}}},
        {"speaker and hinge",
         {C("HostSystemState", {C("SpeakerPositionR", {F("vector3DX", 0.4f)}), F("hingeAngle", 90.0f)})}, true,
         {{"HostSystemState/SpeakerPositionR/vector3DX", 0.4f}, {"HostSystemState/hingeAngle", 90.0}}},
        {"gain outside its range", {F("gainDb", 11.0f)}, false, {}},
        {"unknown mandatory name", {F("gainDB", 1.0f)}, false, {}},
        {"unknown optional name", {Optional(F("gainDB", 1.0f)), F("gainDb", 2.0f)}, true, {{"gainDb", 2.0}}},
        {"wrong kind", {I("crossoverFrequency", 200)}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = BuildList(m_factory.Get(), c.requirements);
        Ref<IParameterGroup> group(m_translator->Translate(list.Get(), m_feature.Get()));
        // Stops on a mismatch, so ValueAt is not reached with a null group: the cases that fail to
        // translate expect no values.
        ASSERT_EQ(static_cast<bool>(group), c.translates);
        for (const auto& [path, value] : c.expected) EXPECT_NEAR(ValueAt(group.Get(), path), value, 1e-6) << path;
    }
}

// The group is of parameters version 2: the gain and the crossover are
// described as optional, every other top-level requirement stays mandatory.
TEST_F(CtcTranslation, DescriptionRelaxesGainAndCrossover)
{
    Ref<IParameterGroup> group(m_definition->CreateParameters(m_feature.Get()));
    ASSERT_TRUE(group);
    // The relaxing depends on this version; a version 1 group would come back with both names
    // still mandatory.
    ASSERT_EQ(group->GetImageVersion(), 2u);
    Ref<IRequirementEnumerable> list(m_translator->DescribeRequirements(group.Get()));
    ASSERT_TRUE(list);
    // Comparing whole maps makes the check independent of the list's order and also catches a
    // missing or an additional name.
    std::map<std::string, bool> optional;
    list->Reset();
    while (IRequirement* r = list->Next()) {
        Ref<IRequirement> owned(r);
        optional[Text(r->GetName())] = r->IsOptional();
    }
    const std::map<std::string, bool> expected = {{"crossFadeSmoothing", false},
                                                  {"HostSystemState", false},
                                                  {"ListenerSystemState", false},
                                                  {"gainDb", true},
                                                  {"crossoverFrequency", true}};
    EXPECT_EQ(optional, expected);
    EXPECT_EQ(m_translator->DescribeRequirements(nullptr), nullptr);
    // Its own description translates back.
    Ref<IParameterGroup> back(m_translator->Translate(list.Get(), m_feature.Get()));
    // The list goes into Translate just as the loop above left it, with its iteration at the end
    // and two requirements now optional.
    EXPECT_TRUE(back);
}

}  // namespace
