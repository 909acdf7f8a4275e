// The sub-handlers' shared pieces: custom topics, tuning keys, the definition
// folder rule, the registry's allocation callbacks and the parameter images
// made through the clear dialogue effect's own definition (in Release/).
#include "kiv/hub-core/StateTopic.h"
#include "kiv/hub-handlers/TuningManager.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/user-settings/ClearDialogRequestHandler.h"
#include "kiv/user-settings/HandlerToolkit.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace Kiv::RequestHandler;
namespace fs = std::filesystem;

// Split at the slashes, a topic needs v0, custom, an area, stateMap and a device type from 0 to 2;
// text after the fifth piece is ignored. The device type is read from leading digits, so 2abc
// gives 2, while x1, -1, 3 and a number too large for 32 bits are refused. A refused topic reports
// no area and device type 1.
TEST(UserSettingsToolkit, CustomTopicsAreReadByTheirFivePieces)
{
    struct Case {
        const char* topic;
        bool valid;
        const char* area;
        std::int32_t deviceType;
    };
    const Case cases[] = {
        {"v0/custom/cleardialog/stateMap/1/", true, "cleardialog", 1},
        {"v0/custom/cleardialogpreset/stateMap/0/", true, "cleardialogpreset", 0},
        {"v0/custom/cleardialog/stateMap/2abc/", true, "cleardialog", 2},
        {"v0/custom/tone/stateMap/2/more/pieces", true, "tone", 2},
        {"v1/custom/cleardialog/stateMap/1/", false, "", 1},
        {"v0/geq/cleardialog/stateMap/1/", false, "", 1},
        {"v0/custom/cleardialog/configMap/1/", false, "", 1},
        {"v0/custom/cleardialog/stateMap/3/", false, "", 1},
        {"v0/custom/cleardialog/stateMap/-1/", false, "", 1},
        {"v0/custom/cleardialog/stateMap/x1/", false, "", 1},
        {"v0/custom/cleardialog/stateMap/99999999999/", false, "", 1},
        {"v0/custom/cleardialog/stateMap", false, "", 1},
    };
    for (const Case& c : cases) {
        const CustomTopic topic = ParseCustomTopic(c.topic);
        EXPECT_EQ(topic.valid, c.valid) << c.topic;
        EXPECT_EQ(topic.area, c.area) << c.topic;
        EXPECT_EQ(topic.deviceType, c.deviceType) << c.topic;
    }
}

TEST(UserSettingsToolkit, TuningKeyIsTheTopicTheHubsTuningManagerReads)
{
    // The plug-in passes the content mode as text and the hub passes the UUID derived from it.
    // Both have to end in the same topic, or the hub would not find a tuning the plug-in wrote.
    const KivUuid contentMode = KivAppUtils::GetUuidForTextString(ClearDialogContentMode);
    for (std::int32_t deviceType = 0; deviceType < DeviceTypeCount; ++deviceType) {
        EXPECT_EQ(MakeTuningKey(deviceType, 0, ClearDialogueSdkUuid, 0, ClearDialogContentMode),
                  MakeTuningTopic(0, ProductUuid, static_cast<std::uint32_t>(deviceType), 0, ClearDialogueSdkUuid, 0,
                                  contentMode));
        EXPECT_EQ(MakeTuningKey(deviceType, 2, ClearDialogueSdkUuid, 1, ""),
                  MakeTuningTopic(0, ProductUuid, static_cast<std::uint32_t>(deviceType), 2, ClearDialogueSdkUuid, 1,
                                  std::nullopt));
    }
}

TEST(UserSettingsToolkit, DefinitionFolderFollowsTheCurrentDirectoryExactly)
{
    const fs::path installed = Kiv::Platform::MapWindowsPath(std::string_view("C:\\Windows\\System32\\KIV\\PC\\Tamsa\\bin\\sdks\\"));
    struct Case {
        const char* directory;
        fs::path folder;
    };
    // The comparison respects upper and lower case and the whole last piece: system32 selects the
    // installed folder, while System32 and system32x select a Release folder below the current
    // directory.
    const Case cases[] = {
        {"/srv/Windows/system32", installed},
        {"/home/kiv-corvel-console-app", installed},
        {"/srv/Windows/System32", fs::path("/srv/Windows/System32/Release")},
        {"/srv/system32x", fs::path("/srv/system32x/Release")},
        {"/opt/hub", fs::path("/opt/hub/Release")},
    };
    for (const Case& c : cases) {
        // Normalising both sides keeps doubled separators and dot segments from deciding the
        // comparison.
        EXPECT_EQ(SelectSdkFolder(c.directory).lexically_normal(), c.folder.lexically_normal()) << c.directory;
    }
}

TEST(UserSettingsToolkit, RegistryAllocationAlignsToAtLeast32AndRefusesBadRequests)
{
    struct Case {
        std::size_t size;
        std::uint32_t alignment;
        std::uintptr_t expectedAlignment;  // 0: refused
    };
    // An alignment below 32, zero included, is raised to 32, while 64 and 4096 are kept. A size of
    // zero and an alignment that is not a power of two, such as 3 or 48, are refused with null.
    const Case cases[] = {{100, 0, 32}, {100, 16, 32}, {1, 1, 32}, {100, 64, 64}, {100, 4096, 4096},
                          {100, 3, 0},  {0, 16, 0},   {100, 48, 0}};
    for (const Case& c : cases) {
        void* block = SdkRegistryAllocate(c.size, c.alignment);
        if (c.expectedAlignment == 0) {
            EXPECT_EQ(block, nullptr) << c.size << " / " << c.alignment;
            continue;
        }
        ASSERT_NE(block, nullptr) << c.size << " / " << c.alignment;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.expectedAlignment, 0u) << c.alignment;
        std::memset(block, 0xA5, c.size);  // the whole block is usable
        SdkRegistryFree(block);
    }
    // Freeing null has to be accepted without effect.
    SdkRegistryFree(nullptr);
}

TEST(UserSettingsToolkit, ClearDialogueImagesRoundTripThroughItsDefinition)
{
    Kiv::GenericSdk::IDefinition* definition =
        FindSdkDefinition(ClearDialogueSdkUuid, ClearDialogueParametersVersion);
    ASSERT_NE(definition, nullptr) << "the clear dialogue definition in " << fs::current_path() / "Release";
    // The parameter version is part of the lookup, so the right effect with another version finds
    // nothing.
    EXPECT_EQ(FindSdkDefinition(ClearDialogueSdkUuid, 1), nullptr);

    {  // every object of the definition goes before the library
        std::vector<std::uint8_t> image(4096, 0xEE);  // longer than any image: shrunk
        ASSERT_TRUE(WriteParametersImage(CreateDefaultParameters(definition).Get(), image));
        ASSERT_LT(image.size(), 4096u);

        auto group = ReadParametersImage(definition, image);
        ASSERT_TRUE(group);
        auto level = FindIntegerParameter(group.Get(), ClearDialogueLevelParameterId);
        ASSERT_TRUE(level);
        EXPECT_EQ(level->GetMinimum(), -24);
        EXPECT_EQ(level->GetMaximum(), 24);
        // Going through a second image shows that the new level is in the bytes and not just in
        // the parameter object.
        level->SetValue(-7);
        std::vector<std::uint8_t> changed;
        ASSERT_TRUE(WriteParametersImage(group.Get(), changed));
        // The group read here is a temporary that is gone after this statement, so the parameter
        // taken from it has to keep alive what it needs.
        auto reread = FindIntegerParameter(ReadParametersImage(definition, changed).Get(), ClearDialogueLevelParameterId);
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->GetValue(), -7);

        EXPECT_FALSE(FindIntegerParameter(group.Get(), 99));  // no such parameter
        std::vector<std::uint8_t> damaged = changed;
        // A single flipped bit in the middle has to be enough for a refusal; otherwise a damaged
        // image would come back as a group with wrong values.
        damaged[damaged.size() / 2] ^= 0x40;
        EXPECT_FALSE(ReadParametersImage(definition, damaged));
        EXPECT_FALSE(ReadParametersImage(definition, {}));
        EXPECT_FALSE(ReadParametersImage(nullptr, changed));
        EXPECT_FALSE(WriteParametersImage(nullptr, changed));
    }
    ReleaseSdkDefinitions();
}

}  // namespace
