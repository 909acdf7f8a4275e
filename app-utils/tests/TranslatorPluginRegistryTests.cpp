/*
 * Covers the two ways the translator registry is asked for a translator: by component and version,
 * and by a definition that has to be translated. Both answers follow load order, so the expected
 * winners are derived from a scan of the same folder. The two interfaces can pick different
 * libraries, because only the second asks whether the translator accepts the definition.
 */
#include <gtest/gtest.h>

#include "FixtureFolder.h"
#include "fixtures/FixtureComponent.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/app-utils/TranslatorPluginRegistry.h"
#include <map>

#include "kiv/plugin-core/SdkIdentity.h"

namespace {

using namespace Kiv::PluginCore;
using Kiv::AppUtilsTests::FixtureFolder;
using Kiv::AppUtilsTests::Tag;
using Kiv::Platform::Utf16ToUtf8;
using TranslatorRegistry = Kiv::RequirementsTranslation::AppUtils::PluginRegistry;
using Kiv::Service::PluginCoreAllocate;
using Kiv::Service::PluginCoreFree;

using Kiv::AppUtilsTests::kFixtureComponent;

// Names the library behind a factory by creating a fresh first-interface translator and reading
// its definition's tag. It releases what it creates, while the factory reference stays with the
// caller.
std::string TagOfLibrary(IFactory* factory) {
    // Each fixture library's first-interface translator reports the library's tag.
    void* object = nullptr;
    if (factory->CreateInstance(nullptr, Kiv::RequirementsTranslation::IID_ITranslator, &object) != 0) return "(none)";
    auto* translator = static_cast<Kiv::RequirementsTranslation::ITranslator*>(object);
    auto* definition = translator->GetDefinition();
    std::string tag = Tag(definition);
    if (definition != nullptr) definition->Release();
    translator->Release();
    return tag;
}

TEST(TranslatorPluginRegistry, FirstInLoadOrderWins) {
    FixtureFolder folder;
    folder.Add("fixture-translator-no", "n.so")
        .Add("fixture-translator-yes-a", "a.so")
        .Add("fixture-translator-yes-b", "b.so")
        .Add("fixture-definition-a", "definition.so");
    // definition.so is left out on purpose: it holds no translator, and the loop below skips files
    // not listed here.
    const std::map<std::string, std::string> tagOfFile = {
        {"n.so", "translator-no"}, {"a.so", "translator-yes-a"}, {"b.so", "translator-yes-b"}};
    // For a scan order of n, b, a, the first list starts with translator-no and the second with
    // translator-yes-b, so the two lookups must differ.
    std::vector<std::string> translatorOrder, canTranslateOrder;
    for (const auto& path : Kiv::PluginCore::AppUtils::ScanPluginFolder(folder.Wide(), true)) {
        const auto found = tagOfFile.find(std::filesystem::path(Utf16ToUtf8(path)).filename().string());
        if (found == tagOfFile.end()) continue;
        translatorOrder.push_back(found->second);
        if (found->second != "translator-no") canTranslateOrder.push_back(found->second);
    }

    TranslatorRegistry registry;
    registry.Initialise(folder.Wide(), true, &PluginCoreAllocate, &PluginCoreFree);

    // First interface: the first loaded translator of (uuid, version) is kept.
    auto* first = registry.FindTranslator(kFixtureComponent, Kiv::AppUtilsTests::kFixtureParametersVersion);
    ASSERT_NE(first, nullptr);
    auto* firstDefinition = first->GetDefinition();
    EXPECT_EQ(Tag(firstDefinition), translatorOrder.front());
    EXPECT_EQ(registry.FindTranslator(kFixtureComponent, Kiv::AppUtilsTests::kFixtureParametersVersion + 1), nullptr);

    // Second interface: the first in load order whose CanTranslate is true.
    auto* chosen = registry.FindTranslatorFor(firstDefinition);
    ASSERT_NE(chosen, nullptr);
    // The chosen object is identified through its factory, since the tag is read from a
    // first-interface translator of the same library.
    IFactory* chosenFactory = registry.GetFactory(chosen);
    ASSERT_NE(chosenFactory, nullptr);
    EXPECT_EQ(TagOfLibrary(chosenFactory), canTranslateOrder.front());
    // Without a definition there is nothing to translate, and the answer is null even though
    // willing translators are loaded.
    EXPECT_EQ(registry.FindTranslatorFor(nullptr), nullptr);

    chosenFactory->Release();
    chosen->Release();
    firstDefinition->Release();
    first->Release();
}

TEST(TranslatorPluginRegistry, NoTranslatorCanTranslate) {
    FixtureFolder folder;
    folder.Add("fixture-translator-no", "n.so");
    TranslatorRegistry registry;
    registry.Initialise(folder.Wide(), false, &PluginCoreAllocate, &PluginCoreFree);
    auto* first = registry.FindTranslator(kFixtureComponent, Kiv::AppUtilsTests::kFixtureParametersVersion);
    ASSERT_NE(first, nullptr);
    auto* definition = first->GetDefinition();
    // The library is loaded and indexed, as the lookup above proves, so null here means that its
    // translator declined the definition.
    EXPECT_EQ(registry.FindTranslatorFor(definition), nullptr);
    definition->Release();
    first->Release();
}

}  // namespace
