/*
 * Tests the library loader and the general plug-in registry on folders of real and broken
 * libraries. Besides the results of the calls, the tests look at which files the process still
 * maps, to see that rejected libraries and destroyed registries leave nothing loaded. Instances
 * and factories obtained from a registry carry a reference that the tests release while the
 * registry is still alive.
 */
#include <gtest/gtest.h>

#include "FixtureFolder.h"
#include "kiv/app-utils/HubPluginHost.h"
#include "kiv/app-utils/PluginRegistry.h"
#include "kiv/plugin-core/InterfaceIds.h"

namespace {

using namespace Kiv::PluginCore;
using namespace Kiv::PluginCore::AppUtils;
using Kiv::AppUtilsTests::Fixture;
using Kiv::AppUtilsTests::FixtureFolder;
using Kiv::AppUtilsTests::MappedFilesBelow;
using Kiv::GenericSdk::IID_ICompiler;
using Kiv::GenericSdk::IID_IDefinition;
using Kiv::GenericSdk::IID_IProcessor;
using Kiv::Platform::Utf8ToUtf16;
using Kiv::Service::PluginCoreAllocate;
using Kiv::Service::PluginCoreFree;

void ReleaseAll(const std::vector<IBase*>& objects) {
    for (IBase* object : objects) object->Release();
}

TEST(DynamicLibraryLoader, ResultCodes) {
    FixtureFolder folder;
    folder.Add("fixture-no-export", "no-export.so");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(folder.Path() / "garbage.so") << "not a library";
    struct Case {
        const char* name;
        std::filesystem::path path;
        LibraryLoadResult expected;
    };
    // The relative path names the same library as the first case but without its folder, and must
    // be refused. A library that loads but lacks the factory export has a result code of its own.
    const Case cases[] = {
        {"plug-in", Fixture("fixture-definition-a"), LibraryLoaded},
        {"missing file", folder.Path() / "missing.so", LibraryDidNotLoad},
        {"not a library", folder.Path() / "garbage.so", LibraryDidNotLoad},
        {"relative path", "fixture-definition-a.so", LibraryDidNotLoad},
        {"no export", folder.Path() / "no-export.so", LibraryHasNoFactoryExport},
    };
    DynamicLibraryLoader loader;
    for (const auto& c : cases) {
        // Declared inside the loop, so a library loaded in one case is let go before the next.
        std::unique_ptr<ILoadedDynamicLibrary> library;
        EXPECT_EQ(loader.Load(Utf8ToUtf16(c.path.string()), &library, &PluginCoreAllocate, &PluginCoreFree),
                  c.expected)
            << c.name;
        EXPECT_EQ(library != nullptr, c.expected == LibraryLoaded) << c.name;
        if (library) {
            EXPECT_TRUE(library->IsLoaded());
        }
    }
    // This looks only below the temporary folder; the plug-in that did load came from the fixture
    // directory and is not covered.
    EXPECT_TRUE(MappedFilesBelow(folder.Path()).empty()) << "failed loads are unloaded again";
}

TEST(PluginRegistry, KeepsOnlyLibrariesThatCreateSomethingAndUnloadsAll) {
    FixtureFolder folder;
    folder.Add("fixture-all-roles-minor-1", "all.so")
        .AddFile(KIV_VALUE_OBJECT_PLUGIN, "values-only.so")
        .Add("fixture-no-export", "no-export.so");
    // MappedFilesBelow cuts each line down to the file path, so its entries can be compared with
    // this string directly.
    const std::string all = (folder.Path() / "all.so").string();
    {
        PluginRegistry registry;
        registry.LoadPlugins(folder.Wide(), {IID_IDefinition, IID_ICompiler, IID_IProcessor}, false, false,
                             &PluginCoreAllocate, &PluginCoreFree);
        // Only the library that created instances stays mapped.
        for (const auto& line : MappedFilesBelow(folder.Path())) EXPECT_EQ(line, all);
        // Without this check the loop above would also pass if nothing were mapped at all.
        EXPECT_FALSE(MappedFilesBelow(folder.Path()).empty());

        // One library, two ids: once in each id's list, both from the same factory.
        auto definitions = registry.GetInstances(IID_IDefinition);
        auto compilers = registry.GetInstances(IID_ICompiler);
        // The sizes are asserted because the first elements are used right after.
        ASSERT_EQ(definitions.size(), 1u);
        ASSERT_EQ(compilers.size(), 1u);
        IFactory* a = registry.GetFactoryOfInstance(definitions[0]);
        IFactory* b = registry.GetFactoryOfInstance(compilers[0]);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        a->Release();
        b->Release();
        EXPECT_TRUE(registry.GetInstances(IID_IString).empty());
        // An int is no COM-style object, so the lookup has to compare addresses and must not call
        // through the pointer.
        int unrelated = 0;
        EXPECT_EQ(registry.GetFactoryOfInstance(reinterpret_cast<IBase*>(&unrelated)), nullptr);
        // These references must be gone before the load with clear further down, which discards
        // the library's instances.
        ReleaseAll(definitions);
        ReleaseAll(compilers);

        // Loading again without clear appends; with clear starts over.
        registry.LoadPlugins(folder.Wide(), {IID_IDefinition}, false, false, &PluginCoreAllocate, &PluginCoreFree);
        // The list still holds the instance from the first load and gains one from the second,
        // which makes two.
        auto twice = registry.GetInstances(IID_IDefinition);
        EXPECT_EQ(twice.size(), 2u);
        ReleaseAll(twice);
        registry.LoadPlugins(folder.Wide(), {IID_IDefinition}, true, false, &PluginCoreAllocate, &PluginCoreFree);
        auto once = registry.GetInstances(IID_IDefinition);
        EXPECT_EQ(once.size(), 1u);
        // Clearing dropped the earlier compiler, and this load asked for definitions only.
        EXPECT_TRUE(registry.GetInstances(IID_ICompiler).empty());
        ReleaseAll(once);
    }
    EXPECT_TRUE(MappedFilesBelow(folder.Path()).empty());
}

// A regular file is given as the folder, so the directory scan itself throws. The filesystem_error
// must arrive with its own type, and the registry must stay empty although a loadable library lies
// next to that file.
TEST(PluginRegistry, ScanErrorReachesCallerBeforeAnythingLoads) {
    FixtureFolder folder;
    folder.Add("fixture-definition-a", "a.so");
    std::ofstream(folder.Path() / "plain-file") << "x";
    PluginRegistry registry;
    EXPECT_THROW(registry.LoadPlugins(Utf8ToUtf16((folder.Path() / "plain-file").string()), {IID_IDefinition}, false,
                                      false, &PluginCoreAllocate, &PluginCoreFree),
                 std::filesystem::filesystem_error);
    EXPECT_TRUE(registry.GetInstances(IID_IDefinition).empty());
}

}  // namespace
