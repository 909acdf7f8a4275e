/*
 * Runs the SDK plugin registry over folders of small fixture libraries and identifies what it kept
 * by the tag each library's definition carries. Together the tests fix the scan rules, the exact
 * lookup key, the winner among duplicate keys, and the unloading of libraries with the registry.
 * Lookups hand out counted references, which the helpers release once the tag is read. The last
 * test uses the shared registry holder instead of a local registry and therefore depends on that
 * holder still being unloaded.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FixtureFolder.h"
#include "fixtures/FixtureComponent.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/app-utils/SdkPluginRegistry.h"
#include "kiv/plugin-core/InterfaceIds.h"

namespace {

using namespace Kiv::PluginCore;
using Kiv::AppUtilsTests::FixtureFolder;
using Kiv::AppUtilsTests::MappedFilesBelow;
using Kiv::AppUtilsTests::Tag;
using SdkRegistry = Kiv::GenericSdk::AppUtils::PluginRegistry;
using Kiv::Platform::Utf16ToUtf8;
using Kiv::Service::PluginCoreAllocate;
using Kiv::Service::PluginCoreFree;

using Kiv::AppUtilsTests::kFixtureComponent;
constexpr std::uint32_t kVersion = Kiv::AppUtilsTests::kFixtureParametersVersion;

// Consumes the caller's reference to `instance`, so a lookup result can be passed straight in and
// must not be used afterwards. The tag is copied into a string before the definition and then the
// instance are released. A failed lookup arrives as null and reads "(none)", which lets tests
// compare hits and misses in the same way.
template <class T>
std::string TagOf(T* instance) {
    if (instance == nullptr) return "(none)";
    Kiv::GenericSdk::IDefinition* definition = instance->GetDefinition();
    std::string tag = Tag(definition);
    if (definition != nullptr) definition->Release();
    instance->Release();
    return tag;
}

// Looks up with the fixture's own component and version, leaving only the minor version to vary,
// and gives its reference back before returning.
std::string DefinitionTag(SdkRegistry& registry, std::uint32_t minor = 0) {
    auto* definition = registry.FindDefinition(kFixtureComponent, kVersion, minor);
    std::string tag = Tag(definition);
    if (definition != nullptr) definition->Release();
    return tag;
}

TEST(SdkPluginRegistry, FolderScanRulesAndLookupByExactKey) {
    FixtureFolder folder;
    folder.Add("fixture-definition-a", "definition.so")
        .Add("fixture-no-export", "no-export.so")
        .Add("fixture-definition-b", "upper-case.SO")
        .Add("fixture-compiler-processor-a", "sub/compiler-processor.so");

    for (bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "recursive" : "flat");
        {
            // The registry lives in an inner block so that it is destroyed, and its libraries
            // unloaded, before the mapping check that follows the block.
            SdkRegistry registry;
            registry.Initialise(folder.Wide(), recursive, &PluginCoreAllocate, &PluginCoreFree);
            EXPECT_EQ(DefinitionTag(registry), "definition-a");  // the upper-case one is never loaded
            EXPECT_EQ(DefinitionTag(registry, 1), "(none)");      // wrong minor version
            EXPECT_EQ(registry.FindDefinition(kFixtureComponent, kVersion + 1, 0), nullptr);
            // The compiler and processor library sits in sub/, so the flat pass must miss it and
            // the recursive pass must find it.
            EXPECT_EQ(TagOf(registry.FindCompiler(kFixtureComponent, kVersion, 0)),
                      recursive ? "compiler-processor-a" : "(none)");
            EXPECT_EQ(TagOf(registry.FindProcessor(kFixtureComponent, kVersion, 0)),
                      recursive ? "compiler-processor-a" : "(none)");
            // Checked while the registry is still alive: no-export.so passes the name filter, yet
            // must not stay mapped once it turns out to offer nothing.
            for (const auto& line : MappedFilesBelow(folder.Path())) {
                EXPECT_EQ(line.find("upper-case"), std::string::npos) << line;
                EXPECT_EQ(line.find("no-export"), std::string::npos) << line;
            }
        }
        EXPECT_TRUE(MappedFilesBelow(folder.Path()).empty()) << "every library unloaded with the registry";
    }
}

TEST(SdkPluginRegistry, DuplicateKeysLastDefinitionFirstCompilerAndProcessorWin) {
    FixtureFolder folder;
    folder.Add("fixture-definition-a", "p.so")
        .Add("fixture-definition-b", "q.so")
        .Add("fixture-compiler-processor-a", "r.so")
        .Add("fixture-compiler-processor-b", "s.so");
    const std::map<std::string, std::string> tagOfFile = {
        {"p.so", "definition-a"}, {"q.so", "definition-b"}, {"r.so", "compiler-processor-a"},
        {"s.so", "compiler-processor-b"}};
    // The load order is the folder's iteration order; derive what must win from it.
    std::vector<std::string> definitionOrder, compilerOrder;
    // Relies on a second scan of the unchanged folder giving the order the registry will load in.
    // If it yields q, r, p, s, the definitions are b then a and the compilers a then b, so
    // definition-a and compiler-processor-a must win.
    for (const auto& path : Kiv::PluginCore::AppUtils::ScanPluginFolder(folder.Wide(), true)) {
        const std::string tag = tagOfFile.at(std::filesystem::path(Utf16ToUtf8(path)).filename().string());
        (tag.rfind("definition", 0) == 0 ? definitionOrder : compilerOrder).push_back(tag);
    }
    // Both lists must be full before front() and back() are taken below; ASSERT ends the test
    // otherwise.
    ASSERT_EQ(definitionOrder.size(), 2u);
    ASSERT_EQ(compilerOrder.size(), 2u);

    SdkRegistry registry;
    registry.Initialise(folder.Wide(), true, &PluginCoreAllocate, &PluginCoreFree);
    // `kept` is the tag the registry answered with, `expected` the one derived from the load
    // order.
    struct Case {
        const char* role;
        std::string kept;
        std::string expected;
    };
    const Case cases[] = {
        {"definition: last loaded wins", DefinitionTag(registry), definitionOrder.back()},
        {"compiler: first loaded wins", TagOf(registry.FindCompiler(kFixtureComponent, kVersion, 0)), compilerOrder.front()},
        {"processor: first loaded wins", TagOf(registry.FindProcessor(kFixtureComponent, kVersion, 0)),
         compilerOrder.front()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.kept, c.expected) << c.role;

    // Hosts create more objects through the factory of an indexed instance.
    auto* processor = registry.FindProcessor(kFixtureComponent, kVersion, 0);
    ASSERT_NE(processor, nullptr);
    // The factory comes with a reference of its own, released below apart from the processor's.
    IFactory* factory = registry.GetFactory(processor);
    ASSERT_NE(factory, nullptr);
    void* another = nullptr;
    // A null outer object asks for a plain, non-aggregated instance, and 0 is success. The new
    // object must carry the same tag as the indexed one, which shows that the factory belongs to
    // the winning library; TagOf releases it.
    EXPECT_EQ(factory->CreateInstance(nullptr, Kiv::GenericSdk::IID_IProcessor, &another), 0);
    EXPECT_EQ(TagOf(static_cast<Kiv::GenericSdk::IProcessor*>(another)), compilerOrder.front());
    factory->Release();
    processor->Release();
}

TEST(SdkPluginRegistry, MinorVersionIsPartOfTheKey) {
    FixtureFolder folder;
    folder.Add("fixture-all-roles-minor-1", "all.so");
    SdkRegistry registry;
    registry.Initialise(folder.Wide(), false, &PluginCoreAllocate, &PluginCoreFree);
    // The component and version match here, so the miss shows that a lookup does not fall back to
    // another minor version.
    EXPECT_EQ(DefinitionTag(registry, 0), "(none)");
    EXPECT_EQ(DefinitionTag(registry, 1), "all-roles-minor-1");
    EXPECT_EQ(TagOf(registry.FindCompiler(kFixtureComponent, kVersion, 1)), "all-roles-minor-1");
}

TEST(HubPluginHost, SecondInitialisationDoesNotRescan) {
    FixtureFolder folder;
    folder.Add("fixture-definition-a", "a.so");
    auto& holder = Kiv::Service::GetSdkPluginRegistry();
    // The holder is shared by the process and this test leaves it loaded, so nothing run earlier
    // in the same process may have initialised it.
    EXPECT_FALSE(holder.loaded);
    // The path names a library file where a folder is expected, which makes the initialisation
    // throw.
    EXPECT_THROW(Kiv::Service::InitialiseSdkPluginRegistry((folder.Path() / "a.so").string()), std::exception);
    EXPECT_FALSE(holder.loaded) << "a failed initialisation leaves the registry unloaded";

    Kiv::Service::InitialiseSdkPluginRegistry(folder.Path().string());
    EXPECT_TRUE(holder.loaded);
    EXPECT_EQ(DefinitionTag(holder.registry), "definition-a");
    // This library arrives after the first load. Had the second call scanned again, the compiler
    // lookup below would find it.
    folder.Add("fixture-compiler-processor-a", "b.so");
    Kiv::Service::InitialiseSdkPluginRegistry(folder.Path().string());
    EXPECT_EQ(holder.registry.FindCompiler(kFixtureComponent, kVersion, 0), nullptr);
    EXPECT_EQ(&Kiv::Service::GetSdkPluginRegistry(), &holder);
}

}  // namespace
