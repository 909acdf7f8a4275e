// The registries over real effect libraries: the three plug-ins of the
// parametric equalizer, the downmix, the virtualiser and the test gain
// effect, each carrying its own copy of the framework and DSP code.
#include <gtest/gtest.h>

#include "FixtureFolder.h"
#include "kiv/app-utils/SdkPluginRegistry.h"
#include "kiv/downmix/DownmixModule.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/test-gain/KivGainModule.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/virtualiser/VirtualiserModule.h"

namespace {

using namespace Kiv::PluginCore;
using Kiv::AppUtilsTests::Fixture;
using Kiv::AppUtilsTests::FixtureFolder;
using Kiv::AppUtilsTests::MappedFilesBelow;
using Kiv::GenericSdk::AppUtils::PluginRegistry;
using Kiv::Testing::CountingAllocator;

// These are the parameters image versions, the version part of a lookup key. The gain effect has a
// separate constant for its compiled image, while the equalizer's one constant serves for both.
constexpr std::uint32_t kPeqVersion = KivParametricEqualizerImageVersion;
constexpr std::uint32_t kGainVersion = KivGainParametersImageVersion;

const char* const kPeqLibraries[] = {kiv_parametric_equalizer_generic_sdk_definition_shared,
                                     kiv_parametric_equalizer_generic_sdk_compiler_shared,
                                     kiv_parametric_equalizer_generic_sdk_processor_shared};
const char* const kDownmixLibraries[] = {kiv_downmix_generic_sdk_definition_shared,
                                         kiv_downmix_generic_sdk_compiler_shared,
                                         kiv_downmix_generic_sdk_processor_shared};
const char* const kVirtualiserLibraries[] = {kiv_virtualiser_generic_sdk_definition_shared,
                                             kiv_virtualiser_generic_sdk_compiler_shared,
                                             kiv_virtualiser_generic_sdk_processor_shared};
// As in the lists above, the order is definition, compiler, processor. The first test relies on it
// when it takes element 0 as the gain definition.
const char* const kGainLibraries[] = {kiv_test_gain_definition, kiv_test_gain_compiler, kiv_test_gain_processor};

// Drops the build folders from the path, so the copy lands directly in the fixture folder, where a
// flat scan finds it.
std::string Name(const char* path) { return std::filesystem::path(path).filename().string(); }

// The uuid an object's definition reports; all-zero when there is none.
GUID UuidOf(Kiv::GenericSdk::IDefinition* definition) {
    GUID uuid{};
    if (definition == nullptr) return uuid;
    if (auto* sdkUuid = definition->GetUuid()) {
        // Copied by value before the Release below, so the result does not depend on the uuid
        // object.
        uuid = *sdkUuid->GetUuid();
        sdkUuid->Release();
    }
    return uuid;
}

// Takes over the reference to the instance, so a FindCompiler or FindProcessor result can be
// passed straight in. The definition obtained from it is released as well, which leaves nothing
// that points into a library when the registry unloads it.
template <class T>
GUID DefinitionUuidOf(T* instance) {
    if (instance == nullptr) return GUID{};
    auto* definition = instance->GetDefinition();
    const GUID uuid = UuidOf(definition);
    if (definition != nullptr) definition->Release();
    instance->Release();
    return uuid;
}

// A miss passes through UuidOf as null and comes back as a value to compare, so the expectation
// can report it without a null dereference.
GUID FoundDefinitionUuid(PluginRegistry& registry, const GUID& uuid, std::uint32_t version, std::uint32_t minor) {
    auto* definition = registry.FindDefinition(uuid, version, minor);
    const GUID found = UuidOf(definition);
    if (definition != nullptr) definition->Release();
    return found;
}

using EffectLoading = Kiv::PluginCore::Testing::AllocatorTest;

// Sets out one folder with libraries that should load and others that should not, then scans it
// flat and recursively. The results may differ only for the gain definition in the subfolder.
TEST_F(EffectLoading, FixtureFolderFindsWhatTheScanRulesAllow) {
    FixtureFolder folder;
    for (const char* path : kPeqLibraries) folder.AddFile(path, Name(path));
    folder.Add("fixture-no-export", "no-export.so");
    // The same library as the one below under another name: if this copy were loaded, the flat
    // pass would find a gain definition too.
    folder.AddFile(kGainLibraries[0], "upper-case-gain-definition.SO");
    folder.AddFile(kGainLibraries[0], "sub/gain-definition.so");

    for (bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "recursive" : "flat");
        {
            // The inner block destroys the registry before the check for mapped files that follows
            // it.
            PluginRegistry registry;
            registry.Initialise(folder.Wide(), recursive, &CountingAllocator::Allocate, &CountingAllocator::Free);
            EXPECT_EQ(FoundDefinitionUuid(registry, KivParametricEqualizerUuid, kPeqVersion, 0),
                      KivParametricEqualizerUuid);
            // The minor version is part of the key: the definition just found under minor 0 must
            // not answer for minor 1.
            EXPECT_EQ(registry.FindDefinition(KivParametricEqualizerUuid, kPeqVersion, 1), nullptr);
            EXPECT_EQ(DefinitionUuidOf(registry.FindCompiler(KivParametricEqualizerUuid, kPeqVersion, 0)),
                      KivParametricEqualizerUuid);
            EXPECT_EQ(DefinitionUuidOf(registry.FindProcessor(KivParametricEqualizerUuid, kPeqVersion, 0)),
                      KivParametricEqualizerUuid);
            // The gain definition exists only in the subfolder (the upper-case copy never loads).
            auto* gain = registry.FindDefinition(KivGainEffectUuid, kGainVersion, 0);
            // Null is expected in the flat pass and a definition in the recursive one, so the
            // pass's own flag is the expected value.
            EXPECT_EQ(gain != nullptr, recursive);
            if (gain != nullptr) gain->Release();
            // Lookups alone would not show a library that was loaded and gave nothing, so the
            // process's memory map is searched for the two files that must not stay.
            for (const auto& line : MappedFilesBelow(folder.Path())) {
                EXPECT_EQ(line.find("upper-case"), std::string::npos) << line;
                EXPECT_EQ(line.find("no-export"), std::string::npos) << line;
            }
        }
        EXPECT_TRUE(MappedFilesBelow(folder.Path()).empty()) << "the registry unloads every library";
    }
}

// Puts twelve libraries, three for each of four effects, into one process through two registries.
// Any lookup that answered with another effect's definition would show up as a wrong uuid.
TEST_F(EffectLoading, EachLibraryKeepsItsOwnCodeWhenLoadedTwiceAndSideBySide) {
    FixtureFolder folder;
    for (const char* path : kPeqLibraries) folder.AddFile(path, Name(path));
    for (const char* path : kGainLibraries) folder.AddFile(path, Name(path));
    for (const char* path : kDownmixLibraries) folder.AddFile(path, Name(path));
    for (const char* path : kVirtualiserLibraries) folder.AddFile(path, Name(path));
    {
        PluginRegistry first;
        PluginRegistry second;
        // Both registries load from the same paths, so the reload of the first below happens while
        // the second still holds its instances. The checks afterwards cover both, which shows that
        // the reload did not disturb the second.
        first.Initialise(folder.Wide(), false, &CountingAllocator::Allocate, &CountingAllocator::Free);
        second.Initialise(folder.Wide(), false, &CountingAllocator::Allocate, &CountingAllocator::Free);
        // Loading the same folder again into one registry reloads it.
        first.Initialise(folder.Wide(), false, &CountingAllocator::Allocate, &CountingAllocator::Free);

        // The uuid serves twice: as part of the key to look up and as the value the found object
        // must report.
        struct Effect {
            const char* name;
            GUID uuid;
            std::uint32_t version;
        };
        const Effect effects[] = {{"parametric equalizer", KivParametricEqualizerUuid, kPeqVersion},
                                  {"gain", KivGainEffectUuid, kGainVersion},
                                  {"downmix", KivDownmixUuid, KivDownmixParametersImageVersion},
                                  {"virtualiser", KivVirtualiserUuid, KivVirtualiserParametersImageVersion}};
        // Two registries, four effects and three lookups for each make 24 uuid checks.
        for (PluginRegistry* registry : {&first, &second}) {
            for (const Effect& e : effects) {
                SCOPED_TRACE(e.name);
                EXPECT_EQ(FoundDefinitionUuid(*registry, e.uuid, e.version, 0), e.uuid);
                EXPECT_EQ(DefinitionUuidOf(registry->FindCompiler(e.uuid, e.version, 0)), e.uuid);
                EXPECT_EQ(DefinitionUuidOf(registry->FindProcessor(e.uuid, e.version, 0)), e.uuid);
            }
        }
        // Both effects' processors answer their own compiled-image versions.
        auto* peq = first.FindDefinition(KivParametricEqualizerUuid, kPeqVersion, 0);
        auto* gain = second.FindDefinition(KivGainEffectUuid, kGainVersion, 0);
        ASSERT_NE(peq, nullptr);
        ASSERT_NE(gain, nullptr);
        EXPECT_EQ(peq->GetCompiledParametersVersion(), KivParametricEqualizerImageVersion);
        EXPECT_EQ(gain->GetCompiledParametersVersion(), KivGainCompiledImageVersion);
        // Released inside the block, because the registries unload the libraries when it ends.
        peq->Release();
        gain->Release();
    }
    // Two registries and one reload have used these files by now, so a load without its matching
    // unload would leave a mapping here.
    EXPECT_TRUE(MappedFilesBelow(folder.Path()).empty());
}

}  // namespace
