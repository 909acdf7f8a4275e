// The translator as the hub uses it: loaded through the translator registry,
// chosen by component, translating requirement lists into parameter groups of
// the real parametric and content equalizer definitions.
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>

#include "TranslatorTestSupport.h"
#include "kiv/app-utils/TranslatorPluginRegistry.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/IDataBlob.h"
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

// The same identifier as the one on the translator's decline list; the tests below rely on the two
// being equal.
constexpr InterfaceId kCtcUuid = MakeGuid("47F19391-0E42-4FA4-8FBC-690489C0B8EA");

// A translators folder holding the translator library, loaded by the registry.
class TranslatorFolder {
public:
    // A private folder with a single library in it means that whatever the registry finds comes
    // from the library under test.
    TranslatorFolder() {
        std::filesystem::copy_file(KIV_TRANSLATOR_LIBRARY,
                                   m_dir.Path() / std::filesystem::path(KIV_TRANSLATOR_LIBRARY).filename());
    }
    // Hands the counting callbacks to the registry, so what the loaded library allocates through
    // them shows up in the leak checks.
    void LoadInto(PluginRegistry& registry) const {
        registry.Initialise(Kiv::Platform::Utf8ToUtf16(m_dir.Path().string()), true, &CountingAllocator::Allocate,
                            &CountingAllocator::Free);
    }

private:
    Kiv::Testing::TempDirectory m_dir;
};

// Copies the bytes out, so the result stays valid after the blob is released. An object that
// yields no blob or no data gives an empty vector.
std::vector<std::uint8_t> Image(IBinaryRepresentable* object) {
    Ref<IDataBlob> blob(object->ToDataBlob());
    if (!blob || blob->GetData() == nullptr) return {};
    const auto* p = static_cast<const std::uint8_t*>(blob->GetData());
    // The braces select the constructor that takes two iterators, because pointers do not convert
    // to byte elements.
    return {p, p + blob->GetSize()};
}

enum class Effect { Peq, ContentEq };

// The translator chosen for each equalizer, and the equalizers' definitions.
class Translation : public Kiv::PluginCore::Testing::AllocatorTest {
protected:
    // The registry is built only after the base class is set up, so its allocations are counted.
    // Each side then gets its definition, a feature configuration from that definition, the
    // translator the registry picks for it, and the factory belonging to that translator, in this
    // order because each step needs an earlier one.
    void SetUp() override {
        AllocatorTest::SetUp();
        m_folder.LoadInto(m_registry.emplace());
        for (Effect e : {Effect::Peq, Effect::ContentEq}) {
            Side& side = At(e);
            side.definition = side.library.Create<IDefinition>(Kiv::GenericSdk::IID_IDefinition);
            ASSERT_TRUE(side.definition);
            side.feature.Reset(side.definition->CreateFeatureConfiguration());
            side.translator.Reset(m_registry->FindTranslatorFor(side.definition.Get()));
            ASSERT_TRUE(side.translator);
            side.factory.Reset(m_registry->GetFactory(side.translator.Get()));
            ASSERT_TRUE(side.factory);
        }
    }
    // Everything obtained from a library is released before that library unloads, since the code
    // of Release lives in it. The base class comes last, when nothing of the fixture should be
    // outstanding.
    void TearDown() override {
        for (Effect e : {Effect::Peq, Effect::ContentEq}) {
            Side& side = At(e);
            side.factory.Reset();
            side.translator.Reset();
            side.feature.Reset();
            side.definition.Reset();
        }
        m_registry.reset();  // releases the translators and unloads the library
        AllocatorTest::TearDown();
    }

    // Builds the requirements with the translator's own factory and translates them under the
    // side's current feature configuration. The list is released on return, so the group must not
    // depend on it. A failed translation gives an empty reference.
    Ref<IParameterGroup> Translate(Effect e, const std::vector<Req>& requirements) {
        Side& side = At(e);
        auto list = BuildList(side.factory.Get(), requirements);
        return Ref<IParameterGroup>(side.translator->Translate(list.Get(), side.feature.Get()));
    }
    Ref<IParameterGroup> Defaults(Effect e) {
        return Ref<IParameterGroup>(At(e).definition->CreateParameters(At(e).feature.Get()));
    }

    // What one equalizer needs for a translation. The library is declared first and so destroyed
    // last, after the definition and feature that came from it.
    struct Side {
        explicit Side(const char* path) : library(path) {}
        PluginLibrary library;
        Ref<IDefinition> definition;
        Ref<IFeatureConfiguration> feature;
        Ref<ITranslator2> translator;
        Ref<IFactory> factory;
    };
    Side& At(Effect e) { return e == Effect::Peq ? m_peq : m_contentEq; }

    // The folder is declared before the registry so that it outlives it: the directory goes away
    // only after the library loaded from it is no longer in use.
    TranslatorFolder m_folder;
    std::optional<PluginRegistry> m_registry;
    Side m_peq{KIV_PEQ_DEFINITION_LIBRARY};
    Side m_contentEq{KIV_CONTENT_EQ_DEFINITION_LIBRARY};
};

TEST_F(Translation, RegistryChoosesTheTranslatorByComponent) {
    const InterfaceId someOther = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
    // These definitions are built from nothing but an identifier, which shows that the choice of
    // translator depends on the identifier alone. A made-up one is accepted because it is not on
    // the decline list.
    Ref<IdentityDefinition> ctc(NewObject<IdentityDefinition>(Allocate, Free, kCtcUuid));
    Ref<IdentityDefinition> other(NewObject<IdentityDefinition>(Allocate, Free, someOther));

    EXPECT_EQ(m_peq.translator.Get(), m_contentEq.translator.Get()) << "one translator instance per library";
    EXPECT_TRUE(m_peq.translator->CanTranslate(m_peq.definition.Get()));
    EXPECT_TRUE(m_peq.translator->CanTranslate(m_contentEq.definition.Get()));
    EXPECT_TRUE(m_peq.translator->CanTranslate(other.Get()));
    EXPECT_FALSE(m_peq.translator->CanTranslate(ctc.Get()));
    EXPECT_FALSE(m_peq.translator->CanTranslate(nullptr));
    // The folder holds no other translator, so a component that this one declines gets none.
    EXPECT_EQ(m_registry->FindTranslatorFor(ctc.Get()), nullptr);
    EXPECT_EQ(m_registry->FindTranslator(KivParametricEqualizerUuid, KivParametricEqualizerImageVersion), nullptr)
        << "the library has no first-interface translator";
}

// One row of the table below. When translates is false the translator must return no group, and
// the expected values stay empty.
struct Case {
    const char* what;
    Effect effect;
    std::vector<Req> requirements;
    bool translates;
    // Leaf paths and the values the translated group holds there.
    std::vector<std::pair<const char*, double>> expected;
};

// Wraps the members in the two levels that every filter sits under, so a test can name one
// element, such as PFilterParameters0, and list only its members. Both wrappers are mandatory, so
// a failing mandatory member fails the whole translation.
Req Filter(const char* name, std::vector<Req> members) { return C("PFilterParameters", {C(name, std::move(members))}); }

TEST_F(Translation, RequirementCasesAgainstTheEqualizers) {
    // Every ordered comparison with a NaN is false, so a check that only rejects values below the
    // minimum or above the maximum would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows share one rule: a mandatory requirement that finds no fitting parameter fails the
    // whole list, an optional one is dropped. Within a list the mandatory ones go first. In the
    // optional composite, frequencyHz is set to 1000, gainDb 40 is out of range and ends the
    // composite, and the optional qFactor is not reached and keeps its default. The frequency
    // stays set, and crossFadeSmoothing still becomes 10.
    const Case cases[] = {
        {"float inside its range is set", Effect::Peq, {F("crossFadeSmoothing", 75.0f)}, true,
         {{"crossFadeSmoothing", 75.0}}},
        {"a range ends inclusive", Effect::Peq, {F("crossFadeSmoothing", 100.0f)}, true,
         {{"crossFadeSmoothing", 100.0}}},
        {"mandatory float above the range fails", Effect::Peq, {F("crossFadeSmoothing", 130.0f)}, false, {}},
        {"optional float above the range keeps the default", Effect::Peq,
         {Optional(F("crossFadeSmoothing", 130.0f))}, true, {{"crossFadeSmoothing", 50.0}}},
        {"the same value is within the content equalizer's range", Effect::ContentEq,
         {F("crossFadeSmoothing", 130.0f)}, true, {{"crossFadeSmoothing", 130.0}}},
        {"a NaN is outside every range", Effect::Peq, {F("crossFadeSmoothing", nan)}, false, {}},
        {"names match case-sensitively", Effect::Peq, {F("CrossFadeSmoothing", 75.0f)}, false, {}},
        {"an optional requirement of an unknown name is ignored", Effect::Peq,
         {Optional(F("noSuchParameter", 1.0f)), F("crossFadeSmoothing", 25.0f)}, true,
         {{"crossFadeSmoothing", 25.0}}},
        {"an integer never matches a float parameter", Effect::Peq, {I("crossFadeSmoothing", 75)}, false, {}},
        {"a boolean never matches a float parameter", Effect::Peq, {B("crossFadeSmoothing", true)}, false, {}},
        {"a float never matches an integer parameter", Effect::Peq, {Filter("PFilterParameters0", {F("order", 2.0f)})},
         false, {}},
        {"integer inside its range", Effect::Peq, {Filter("PFilterParameters0", {I("order", 2)})}, true,
         {{"PFilterParameters/PFilterParameters0/order", 2.0}}},
        {"integer outside its range", Effect::Peq, {Filter("PFilterParameters0", {I("order", 5)})}, false, {}},
        {"integer picks the enumeration option of its value", Effect::Peq,
         {Filter("PFilterParameters0", {I("type", KivEqTypePeaking), I("topology", KivEqTopologyElliptic)})}, true,
         {{"PFilterParameters/PFilterParameters0/type", KivEqTypePeaking},
          {"PFilterParameters/PFilterParameters0/topology", KivEqTopologyElliptic}}},
        {"no option of that value", Effect::Peq, {Filter("PFilterParameters0", {I("type", 9)})}, false, {}},
        {"a member only the parametric equalizer has", Effect::Peq,
         {Filter("PFilterParameters3", {I("channelIndex", 1)})}, true,
         {{"PFilterParameters/PFilterParameters3/channelIndex", 1.0}}},
        {"which the content equalizer lacks", Effect::ContentEq,
         {Filter("PFilterParameters3", {I("channelIndex", 1)})}, false, {}},
        {"an element beyond the feature's filter count", Effect::ContentEq,
         {Filter("PFilterParameters10", {F("gainDb", 1.0f)})}, false, {}},
        {"nested composites fill their elements", Effect::ContentEq,
         {C("PFilterParameters",
            {C("PFilterParameters1", {I("type", KivEqTypeLowShelf), F("frequencyHz", 250.0f), F("qFactor", 1.5f),
                                      F("gainDb", -6.0f)}),
             C("PFilterParameters4", {I("type", KivEqTypeHighPass), I("order", 2), F("frequencyHz", 80.0f)})}),
          F("crossFadeSmoothing", 20.0f)},
         true,
         {{"PFilterParameters/PFilterParameters1/type", KivEqTypeLowShelf},
          {"PFilterParameters/PFilterParameters1/frequencyHz", 250.0},
          {"PFilterParameters/PFilterParameters1/qFactor", 1.5},
          {"PFilterParameters/PFilterParameters1/gainDb", -6.0},
          {"PFilterParameters/PFilterParameters1/order", 4.0},
          {"PFilterParameters/PFilterParameters4/type", KivEqTypeHighPass},
          {"PFilterParameters/PFilterParameters4/order", 2.0},
          {"PFilterParameters/PFilterParameters4/frequencyHz", 80.0},
          {"PFilterParameters/PFilterParameters0/type", KivEqTypeBypass},
          {"crossFadeSmoothing", 20.0}}},
        {"mandatory requirements take their parameter before optional ones", Effect::Peq,
         {Filter("PFilterParameters0", {Optional(F("gainDb", 3.0f)), F("gainDb", -4.0f)})}, true,
         {{"PFilterParameters/PFilterParameters0/gainDb", -4.0}}},
        {"a mandatory requirement of an unknown name fails", Effect::Peq, {F("noSuchParameter", 1.0f)}, false, {}},
        {"a mandatory composite fails with its mandatory child", Effect::Peq,
         {Filter("PFilterParameters0", {F("frequencyHz", 1000.0f), F("gainDb", 40.0f)})}, false, {}},
        {"an optional composite fails quietly and keeps what it set", Effect::Peq,
         {Optional(C("PFilterParameters", {C("PFilterParameters0", {F("frequencyHz", 1000.0f), F("gainDb", 40.0f),
                                                                    Optional(F("qFactor", 2.0f))})})),
          F("crossFadeSmoothing", 10.0f)},
         true,
         {{"PFilterParameters/PFilterParameters0/frequencyHz", 1000.0},
          {"PFilterParameters/PFilterParameters0/gainDb", 0.0},
          {"PFilterParameters/PFilterParameters0/qFactor", 0.707f},
          {"crossFadeSmoothing", 10.0}}},
        {"a composite never matches a leaf", Effect::Peq, {C("crossFadeSmoothing", {})}, false, {}},
        {"a leaf never matches a structure", Effect::Peq, {C("PFilterParameters", {F("PFilterParameters0", 1.0f)})},
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref<IParameterGroup> group = Translate(c.effect, c.requirements);
        // Fatal on purpose: the value checks below need a group. A mismatch therefore also ends
        // the remaining rows, and the trace names the row at fault.
        ASSERT_EQ(static_cast<bool>(group), c.translates);
        // The comparison is exact. Floats are widened to double, which is why the table writes
        // 0.707f: the double 0.707 is a slightly different number.
        for (const auto& [path, value] : c.expected) EXPECT_EQ(ValueAt(group.Get(), path), value) << path;
    }
}

TEST_F(Translation, EmptyListGivesTheDefaultsAndNullArgumentsNothing) {
    for (Effect e : {Effect::Peq, Effect::ContentEq}) {
        // With no requirements nothing can fail, and each parameter keeps its default.
        Ref<IParameterGroup> group = Translate(e, {});
        ASSERT_TRUE(group);
        // The defaults are built by a second route, straight from the feature's blob, so the
        // comparison does not rest on the translator. The temporary reference keeps that blob
        // alive until the call has returned.
        Ref<IDataBlob> defaults(At(e).definition->CreateDefaultParametersImage(Ref<IDataBlob>(At(e).feature->ToDataBlob()).Get()));
        ASSERT_TRUE(defaults);
        const auto* p = static_cast<const std::uint8_t*>(defaults->GetData());
        EXPECT_EQ(Image(group.Get()), std::vector<std::uint8_t>(p, p + defaults->GetSize()));
    }
    // An empty list is valid input, so in the second call the null feature configuration is the
    // only reason for the null result.
    auto list = BuildList(m_peq.factory.Get(), {});
    EXPECT_EQ(m_peq.translator->Translate(nullptr, m_peq.feature.Get()), nullptr);
    EXPECT_EQ(m_peq.translator->Translate(list.Get(), nullptr), nullptr);
}

TEST_F(Translation, FeatureConfigurationShapesTheGroup) {
    // Two filters only: the third element does not exist.
    Ref<IParameterEnumerable> features(m_peq.feature->GetParameters());
    features->Reset();
    // The first feature parameter is the number of filters. Setting it changes the fixture's
    // configuration in place, and Translate below uses that same object; each test gets a fresh
    // one from SetUp.
    Ref<IParameter> count(features->Next());
    QueryAs<IIntegerParameter>(count.Get(), IID_IIntegerParameter)->SetValue(2);
    // With two filters the elements are 0 and 1. PFilterParameters1 is the last that exists, and
    // PFilterParameters2 fails as a mandatory requirement without a parameter.
    EXPECT_TRUE(Translate(Effect::Peq, {Filter("PFilterParameters1", {F("gainDb", 2.0f)})}));
    EXPECT_FALSE(Translate(Effect::Peq, {Filter("PFilterParameters2", {F("gainDb", 2.0f)})}));
}

TEST_F(Translation, DescribesGroupsInParameterOrder) {
    // Two members of the second filter are set, so the text below shows type 7 and gain 6 there,
    // while the first filter shows the defaults.
    Ref<IParameterGroup> group = Translate(
        Effect::Peq, {Filter("PFilterParameters1", {I("type", KivEqTypePeaking), F("gainDb", 6.0f)})});
    ASSERT_TRUE(group);
    Ref<IRequirementEnumerable> described(m_peq.translator->DescribeRequirements(group.Get()));
    ASSERT_TRUE(described);
    const std::string text = Render(described.Get());
    // The number in braces is the count of children: 20 filters with seven members each. The text
    // stops at the heading of the third filter, which is enough to prove the order of members and
    // elements.
    const std::string head =
        "F crossFadeSmoothing=50\n"
        "C PFilterParameters {20}\n"
        "  C PFilterParameters0 {7}\n"
        "    I topology=0\n"
        "    I type=0\n"
        "    I order=4\n"
        "    F frequencyHz=100\n"
        "    F qFactor=0.707\n"
        "    F gainDb=0\n"
        "    I channelIndex=0\n"
        "  C PFilterParameters1 {7}\n"
        "    I topology=0\n"
        "    I type=7\n"
        "    I order=4\n"
        "    F frequencyHz=100\n"
        "    F qFactor=0.707\n"
        "    F gainDb=6\n"
        "    I channelIndex=0\n"
        "  C PFilterParameters2 {7}\n";
    // Only the beginning is compared, because the other filters follow it.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.find('?'), std::string::npos) << "every described requirement is mandatory";

    // Texts come from the parameters.
    described->Reset();
    // A new walk from the start, wherever rendering left the cursor.
    Ref<IRequirement> first(described->Next());
    EXPECT_EQ(Text(first->GetFriendlyName()), "CrossFade Smoothing");
    // The first 26 characters are enough to tell that the description was carried over, and the
    // rest of the wording may change.
    EXPECT_EQ(Text(first->GetDescription()).substr(0, 26), "CrossFade Smoothing is use");

    // The content equalizer's order is its own: the array first.
    Ref<IParameterGroup> contentDefaults = Defaults(Effect::ContentEq);
    Ref<IRequirementEnumerable> content(m_contentEq.translator->DescribeRequirements(contentDefaults.Get()));
    const std::string contentText = Render(content.Get());
    // The first 47 characters are the array's heading and its first element's name; the last 24
    // are the whole crossFadeSmoothing line. Together they show the array first and the float
    // last, the reverse of the parametric equalizer.
    EXPECT_EQ(contentText.substr(0, 47), "C PFilterParameters {10}\n  C PFilterParameters0");
    EXPECT_EQ(contentText.substr(contentText.size() - 24), "F crossFadeSmoothing=50\n");

    EXPECT_EQ(m_peq.translator->DescribeRequirements(nullptr), nullptr);
}

TEST_F(Translation, DescribedRequirementsTranslateBackToTheSameGroup) {
    for (Effect e : {Effect::Peq, Effect::ContentEq}) {
        // Uses filters 0 and 5, which both equalizers have, and sets floats, integers and
        // enumeration options, so the way back has to restore each kind.
        Ref<IParameterGroup> source = Translate(
            e, {F("crossFadeSmoothing", 12.5f),
                C("PFilterParameters", {C("PFilterParameters0", {I("type", KivEqTypeNotch), F("frequencyHz", 3150.0f),
                                                                 F("qFactor", 4.0f)}),
                                        C("PFilterParameters5", {I("type", KivEqTypeLowPass), I("order", 3),
                                                                 I("topology", KivEqTopologyChebyshevType1)})})});
        ASSERT_TRUE(source);
        Ref<IRequirementEnumerable> described(At(e).translator->DescribeRequirements(source.Get()));
        ASSERT_TRUE(described);
        // The description lists all parameters as mandatory, not just those set above, so a single
        // one that did not match by name, kind or range would make this result null.
        Ref<IParameterGroup> back(At(e).translator->Translate(described.Get(), At(e).feature.Get()));
        ASSERT_TRUE(back);
        EXPECT_EQ(Image(back.Get()), Image(source.Get()));
        // Guards the check above: if both translations had merely produced defaults, their images
        // would be equal as well.
        EXPECT_NE(Image(back.Get()), Image(Defaults(e).Get()));
    }
}

using TranslatorCycles = Kiv::PluginCore::Testing::AllocatorTest;

TEST_F(TranslatorCycles, LoadTranslateUnloadThousandTimesLeavesNothing) {
    // The folder, the definition and its feature stay outside the loop, so each cycle loads and
    // unloads the translator library alone.
    TranslatorFolder folder;
    PluginLibrary peq(KIV_PEQ_DEFINITION_LIBRARY);
    Ref<IDefinition> definition = peq.Create<IDefinition>(Kiv::GenericSdk::IID_IDefinition);
    ASSERT_TRUE(definition);
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    // The baseline includes the definition and the feature, which are still held when the final
    // count is taken.
    const std::size_t held = OutstandingSinceSetUp();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        // The registry is declared first in the cycle and so destroyed last. The group, the list,
        // the factory and the translator are released before the library with their code is
        // unloaded.
        PluginRegistry registry;
        folder.LoadInto(registry);
        Ref<ITranslator2> translator(registry.FindTranslatorFor(definition.Get()));
        ASSERT_TRUE(translator);
        Ref<IFactory> factory(registry.GetFactory(translator.Get()));
        ASSERT_TRUE(factory);
        // The remainder runs through the filter types 0 to 8, all of which have an option; 9 is
        // the value that the table above shows to fail. The boolean is optional, so it cannot make
        // the translation fail.
        auto list = BuildList(factory.Get(), {F("crossFadeSmoothing", 30.0f),
                                              Filter("PFilterParameters2", {I("type", cycle % 9), F("gainDb", 1.0f)}),
                                              Optional(B("enabled", true))});
        Ref<IParameterGroup> group(translator->Translate(list.Get(), feature.Get()));
        ASSERT_TRUE(group);
    }
    // Compared once after all cycles, so even a single block lost per cycle would show up as a
    // difference of 1000.
    EXPECT_EQ(OutstandingSinceSetUp(), held);
}

}  // namespace
