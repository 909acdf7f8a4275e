/*
 * Checks which topic strings are read as a processing topic with a version and a product UUID, and
 * the text that Make builds from the two. Parse tells success by its return value, and a topic it
 * refuses leaves the version given to the constructor.
 */
#include "kiv/hub-core/ProcessingStateTopic.h"

#include "kiv/hub-core/StateTopic.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(ProcessingStateTopic, ParsesVersionAndUuidOnly)
{
    const KivUuid product{0x12FB5B40, 0xAEF8, 0x44CF, {0xB0, 0x07, 0x69, 0x88, 0xE0, 0x58, 0xAC, 0x12}};
    // The version must be a plain decimal that fits an int32: 3 and -4 are read, while 02, +2 and
    // -0 are not. The UUID may be in either case but not in braces, and further tokens after
    // stateMap are accepted.
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", 2},
        {"v1/processing/12fb5b40-aef8-44cf-b007-6988e058ac12/stateMap/", 1},
        {"v3/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/extra/", 3},
        {"v-4/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", -4},
        {"v0/processing/tolvan/stateMap/", std::nullopt},
        {"v02/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", std::nullopt},
        {"v+2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", std::nullopt},
        {"v-0/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", std::nullopt},
        {"v/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", std::nullopt},
        {"v99999999999/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", std::nullopt},
        {"x2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", std::nullopt},
        {"v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap", std::nullopt},  // 4 tokens
        {"v2/tuning/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/", std::nullopt},
        {"v2/processing/{12FB5B40-AEF8-44CF-B007-6988E058AC12}/stateMap/", std::nullopt},
        {"v0/custom/stateMap/x/", std::nullopt},
    };
    for (const auto& [topic, version] : cases) {
        // No topic above has version 7, so reading it back proves that a refused topic left the
        // version alone.
        ProcessingStateTopic reader(7);
        EXPECT_EQ(reader.Parse(topic), version.has_value()) << topic;
        EXPECT_EQ(reader.GetVersion(), version.value_or(7)) << topic;
        if (version) {
            EXPECT_EQ(reader.GetUuid(), product) << topic;
        }
    }
    // The UUID is written in upper case and the trailing slash is included; without that slash
    // Parse would refuse the text.
    EXPECT_EQ(ProcessingStateTopic::Make(2, product), "v2/processing/12FB5B40-AEF8-44CF-B007-6988E058AC12/stateMap/");
}

}  // namespace
