// The scenario switches on a scripted noise level: the other component's
// shared-memory section is written before every tick, and the stand-in
// effect-setting server logs every condition the switch sets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <unistd.h>

#include "AdaptiveAuEffSrc.h"
#include "AdaptiveAuEffSwitch_Scenario_1.h"
#include "AdaptiveAuEffSwitch_Scenario_Ulo.h"
#include "OslTestSupport.h"

namespace {

using namespace OslTesting;

// Feeds scripted noise levels to the scenario switches and to the noise-level source beneath them,
// and checks the decisions that come out. A level travels from NoiseLevelProducer through a named
// section into Process, which updates the mode and, on a change, calls the effect-setting server;
// the tests read that server's log back through Conditions. The tests call Process themselves, so
// time is counted in ticks, one level per tick. Endpoint, server registration and log live under
// the current system root, so a test that opens a new root for each case repeats the setup before
// Initialize.
constexpr char16_t kServerPath[] = u"C:\\Windows\\System32\\Codec\\ApoEffectSetting.so";

class ScenarioSwitches : public ::testing::Test {
protected:
    void SetUp() override {
        AddCaptureEndpoint(kMicrophone, 1, 1);
        RegisterEffectSettingServer(kServerPath);
    }
    // The modes the switch reported, tick by tick, while the producer publishes the levels.
    std::vector<INT32> Run(IAdaptiveAuEffSwitch& aSwitch, NoiseLevelProducer* producer,
                           const std::vector<float>& levels) {
        std::vector<INT32> modes;
        for (float level : levels) {
            if (producer != nullptr) producer->Publish(level);
            INT32 mode = -1;
            EXPECT_EQ(aSwitch.Process(&mode), S_OK);
            modes.push_back(mode);
        }
        return modes;
    }
    std::vector<std::string> Conditions() {
        std::vector<std::string> calls;
        for (const auto& line : EffectSettingCalls()) calls.push_back(WithoutServer(line));
        return calls;
    }

    Kiv::Testing::TempSystemRoot root;
    ComScope com;
};

// Cycles through the pattern and cuts the result to exactly count levels: {-50, -60} with 100
// gives fifty pairs. The pattern must not be empty when count is above 0, or the loop would never
// end.
std::vector<float> Repeat(std::initializer_list<float> pattern, std::size_t count) {
    std::vector<float> levels;
    while (levels.size() < count)
        for (float level : pattern) levels.push_back(level);
    levels.resize(count);
    return levels;
}

// The staged scenario spends ticks 1 to 200 waiting and 201 to 300 checking, and switches on tick
// 301. A tick reports the mode it started with, so the change to quiet is looked for on tick 302,
// which is after[1].
TEST_F(ScenarioSwitches, TheStagedScenarioTurnsQuietOnTick301UnlessFiveLoudReadingsCameInARow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        bool producer;
        std::vector<float> check;  // the levels of ticks 201 to 300
        bool quiet;
    };
    std::vector<float> fiveLoudFirst = Repeat({-60.0f}, 100);
    // Index 0 is tick 201, so indexes 3 to 7 put exactly five loud readings on ticks 204 to 208;
    // the quiet ones that follow must not undo them.
    std::fill(fiveLoudFirst.begin() + 3, fiveLoudFirst.begin() + 8, -50.0f);
    // The fifth reading, -70, breaks each run at four, so 80 loud readings out of 100 still do not
    // add up to five in a row.
    std::vector<float> fourLoudRuns = Repeat({-50.0f, -50.0f, -50.0f, -50.0f, -70.0f}, 100);
    const Case cases[] = {
        {"alternating -50 and -60 dB", true, Repeat({-50.0f, -60.0f}, 100), true},
        {"five loud readings early, quiet after", true, fiveLoudFirst, false},
        {"runs of four loud readings", true, fourLoudRuns, true},
        {"-55 dB is not loud", true, Repeat({-55.0f}, 100), true},
        // Without a reading there is no evidence: the check waits for one.
        {"no producer", false, Repeat({-50.0f}, 100), false},
        {"a producer publishing NaN", true, Repeat({nan}, 100), false},
    };
    for (const auto& c : cases) {
        Kiv::Testing::TempSystemRoot caseRoot;
        AddCaptureEndpoint(kMicrophone, 1, 1);
        RegisterEffectSettingServer(kServerPath);
        std::unique_ptr<NoiseLevelProducer> producer;
        if (c.producer) producer = std::make_unique<NoiseLevelProducer>(SectionPart(kMicrophone), 0);
        std::unique_ptr<IAdaptiveAuEffSwitch> staged(CreateAdaptiveAuEffSwitch(1));
        ASSERT_NE(staged, nullptr);
        ASSERT_EQ(staged->Initialize(kMicrophone), S_OK) << c.name;

        std::vector<float> levels = Repeat({-40.0f}, 200);  // the wait reads nothing
        levels.insert(levels.end(), c.check.begin(), c.check.end());
        const auto modes = Run(*staged, producer.get(), levels);
        EXPECT_EQ(modes, std::vector<INT32>(300, 0)) << c.name << ": noise mode through tick 300";
        EXPECT_TRUE(Conditions().empty()) << c.name;

        const auto after = Run(*staged, producer.get(), {-70.0f, -70.0f});  // ticks 301 and 302
        EXPECT_EQ(after[1], c.quiet ? 1 : 0) << c.name;
        EXPECT_EQ(Conditions(), c.quiet ? std::vector<std::string>{QuietCall(kMicrophone, 1)}
                                        : std::vector<std::string>{})
            << c.name;
    }
}

TEST_F(ScenarioSwitches, TheStagedScenarioLeavesQuietModeAfterFiveLoudReadingsAndClearsTheConditionWhenItEnds) {
    NoiseLevelProducer producer(SectionPart(kMicrophone), 0);
    {
        // The inner scope ends the switch before the last two checks, which look for the call it
        // makes on destruction.
        std::unique_ptr<IAdaptiveAuEffSwitch> staged(CreateAdaptiveAuEffSwitch(2));  // no DSP: behaves as 1
        ASSERT_EQ(staged->Initialize(kMicrophone), S_OK);
        Run(*staged, &producer, Repeat({-70.0f}, 301));
        ASSERT_EQ(Conditions(), std::vector<std::string>{QuietCall(kMicrophone, 1)});
        // The quiet wait, then four loud, one quiet, four loud: no switch; a fifth loud one switches.
        std::vector<float> levels = Repeat({-70.0f}, 100);
        // The -70 in the middle restarts the count, so after these nine readings the run stands at
        // four and the log still has its single call.
        for (float level : {-50.0f, -49.0f, -48.0f, -47.0f, -70.0f, -50.0f, -49.0f, -48.0f, -47.0f})
            levels.push_back(level);
        Run(*staged, &producer, levels);
        EXPECT_EQ(Conditions().size(), 1u);
        Run(*staged, &producer, {-46.0f});
        EXPECT_EQ(Conditions(), (std::vector<std::string>{QuietCall(kMicrophone, 1), QuietCall(kMicrophone, 0)}));
        float level = 0.0f;
        EXPECT_EQ(staged->GetNoiseLevel(&level), S_OK);
        EXPECT_EQ(level, -46.0f);
    }
    EXPECT_EQ(Conditions().back(), QuietCall(kMicrophone, 0)) << "set again as the switch ends";
    // The calls are 1 on tick 301, 0 after the fifth loud reading, and 0 once more at the end
    // although noise mode was already set.
    EXPECT_EQ(Conditions().size(), 3u);
}

// The two expectations differ on the last tick: with levels {-80, -50, -50} the third tick still
// reports quiet, 1, while the switch to noise that it decides is seen as the 0 ending conditions.
// Mode 2 is normal, the state before a decision. A condition is expected on a change of mode, not
// on each tick.
struct ThresholdCase {
    const char* name;
    NoiseParams params;
    std::vector<float> levels;
    std::vector<INT32> modes;         // reported by each tick: the mode at its start
    std::vector<int> conditions;      // values set on the effect-setting object
};

// Readings below -75 dB are low, those above -60 dB high, and the limits themselves are middle.
NoiseParams Params(INT32 noiseMs, INT32 quietMs, float lowRatio = 0.6f, float highRatio = 0.55f) {
    NoiseParams p;
    p.lower = -75.0f;
    p.upper = -60.0f;
    p.windowNoiseMs = noiseMs;
    p.windowQuietMs = quietMs;
    p.lowRatio = lowRatio;
    p.highRatio = highRatio;
    return p;
}

TEST_F(ScenarioSwitches, TheThresholdScenarioDecidesOverItsTwoWindows) {
    // Shares are taken over the readings held so far, not over a full window: a first reading of
    // -80 is a low share of 1/1 and passes 0.6 at once. With 200 ms windows and both ratios at
    // 0.5, -50 then -80 gives 1/2 low and 1/2 high, and quiet wins; the next -50 pushes the first
    // one out, the tie repeats and quiet stays.
    const ThresholdCase cases[] = {
        {"the first low reading selects quiet mode at once", Params(2000, 2000), {-80, -70}, {2, 1}, {1}},
        {"a reading on a threshold is middle", Params(2000, 2000), {-75, -60, -75}, {2, 2, 2}, {}},
        {"the first high reading selects noise mode", Params(2000, 2000), {-50, -50}, {2, 0}, {0}},
        {"equal windows: only the noise window counts", Params(2000, 2000),
         {-80, -50, -50, -50},  // high shares 1/2, then 2/3 >= 0.55
         {2, 1, 1, 0},
         {1, 0}},
        {"quiet mode wins when both shares qualify", Params(200, 200, 0.5f, 0.5f), {-50, -80, -50}, {2, 0, 1},
         {0, 1}},
        {"different windows: noise mode leaves quiet through the quiet window", Params(2000, 1000),
         {-80, -50, -50},  // quiet window: 2/3 high; the noise window's low share does not matter there
         {2, 1, 1},
         {1, 0}},
        {"different windows: quiet mode returns through the noise window", Params(2000, 1000),
         {-50, -80, -80, -80},  // noise window: low shares 1/2, 2/3
         {2, 0, 0, 1},
         {0, 1}},
        {"150 ms windows hold one reading", Params(150, 150), {-80, -50, -80, -70}, {2, 1, 0, 1}, {1, 0, 1}},
        {"a middle reading decides nothing", Params(2000, 2000), {-80, -70, -70, -70}, {2, 1, 1, 1}, {1}},
    };
    for (const auto& c : cases) {
        Kiv::Testing::TempSystemRoot caseRoot;
        AddCaptureEndpoint(kMicrophone, 1, 3);
        RegisterEffectSettingServer(kServerPath);
        NoiseLevelProducer producer(SectionPart(kMicrophone), 2);
        CAdaptiveAuEffSwitch_Scenario_Ulo threshold(&c.params);
        ASSERT_EQ(threshold.Initialize(kMicrophone), S_OK) << c.name;
        EXPECT_EQ(Run(threshold, &producer, c.levels), c.modes) << c.name;
        std::vector<std::string> expected;
        for (int value : c.conditions) expected.push_back(QuietCall(kMicrophone, value));
        EXPECT_EQ(Conditions(), expected) << c.name;
    }
}

TEST_F(ScenarioSwitches, TheThresholdScenarioResetsToNormalAndSkipsTicksWithoutAReading) {
    const NoiseParams params = Params(2000, 2000);
    CAdaptiveAuEffSwitch_Scenario_Ulo threshold(&params);
    ASSERT_EQ(threshold.Process(nullptr), E_FAIL) << "before Initialize";
    ASSERT_EQ(threshold.Initialize(kMicrophone), S_OK);
    EXPECT_EQ(Run(threshold, nullptr, {-50, -50}), (std::vector<INT32>{2, 2})) << "no section: no decision";
    NoiseLevelProducer producer(SectionPart(kMicrophone), 0);
    // The section appeared after Initialize: it is mapped within the source's 2 s rescan.
    ASSERT_TRUE(Eventually([&] {
        // Process has to be called in each poll, as nothing else ticks the switch here. The first
        // -50 dB reading it gets is a high share of 1/1 and sets one condition, which ends the
        // wait.
        producer.Publish(-50.0f);
        INT32 mode = -1;
        threshold.Process(&mode);
        return Conditions().size() == 1;
    }));
    EXPECT_EQ(Conditions(), std::vector<std::string>{QuietCall(kMicrophone, 0)});
    EXPECT_EQ(threshold.Reset(), S_OK);
    // -70 dB lies between -75 and -60 and so decides nothing; the 2 comes from the reset alone.
    EXPECT_EQ(Run(threshold, &producer, {-70}), std::vector<INT32>{2}) << "a reset reports normal at once";
    EXPECT_EQ(Conditions().size(), 1u) << "and sets no condition";
}

TEST_F(ScenarioSwitches, TheThresholdScenarioTakesItsParametersFromTheFileOrElseTheEndpointStore) {
    NoiseLevelProducer producer(SectionPart(kMicrophone), 0);
    // Neither file nor blob: the switch cannot start.
    std::unique_ptr<IAdaptiveAuEffSwitch> none(CreateAdaptiveAuEffSwitch(3));
    ASSERT_NE(none, nullptr);
    EXPECT_NE(none->Initialize(kMicrophone), S_OK);

    // The blob in the user store of the codec vendor's processing object: lower -65 dB.
    const GUID codecApo = Kiv::Platform::MakeGuid("12325C6D-6D93-4AB3-BFF6-D04968D361DD");
    ASSERT_EQ(Kiv::Platform::AddEndpoint({kMicrophone, eCapture, DEVICE_STATE_ACTIVE, {codecApo}}), S_OK);
    const auto writeBlob = [&](const std::vector<float>& fields) {
        IPropertyStore* store = nullptr;
        ASSERT_EQ(Kiv::Platform::OpenPropertyStore({kMicrophone, Kiv::Platform::StoreKind::Effects, codecApo},
                                                   STGM_READWRITE, &store),
                  S_OK);
        PROPVARIANT blob;
        PropVariantInit(&blob);
        blob.vt = VT_BLOB;
        blob.blob.cbSize = static_cast<ULONG>(fields.size() * sizeof(float));
        // The blob borrows the vector's memory, so it must not go through PropVariantClear, which
        // would try to free it.
        blob.blob.pBlobData = reinterpret_cast<BYTE*>(const_cast<float*>(fields.data()));
        EXPECT_EQ(store->SetValue(PKEY_ADAPTIVE_AUDIO_EFFECT_NOISE_PARAMS, blob), S_OK);
        store->Release();
    };
    // The order is lower, upper, the two windows, low ratio, high ratio. Fractional windows and a
    // seventh value past the six parameters do not keep the switch from starting.
    writeBlob({-65.0f, -60.0f, 99.6f, 150.5f, 1.5f, 0.5f, 12345.0f});
    {
        std::unique_ptr<IAdaptiveAuEffSwitch> fromStore(CreateAdaptiveAuEffSwitch(3));
        ASSERT_EQ(fromStore->Initialize(kMicrophone), S_OK);
        // -70 dB is low against -65: quiet mode (the low ratio 1.5 was clamped to 1, and one low reading is all).
        Run(*fromStore, &producer, {-70.0f});
        EXPECT_EQ(Conditions(), std::vector<std::string>{QuietCall(kMicrophone, 1)});
    }
    writeBlob({std::numeric_limits<float>::quiet_NaN(), -60.0f, 2000.0f, 2000.0f, 0.6f, 0.55f});
    std::unique_ptr<IAdaptiveAuEffSwitch> refused(CreateAdaptiveAuEffSwitch(3));
    EXPECT_EQ(refused->Initialize(kMicrophone), E_INVALIDARG) << "a non-finite parameter";

    // The file wins over the store: lower -85 dB makes -70 dB middle.
    Kiv::Testing::WriteFile(NoiseParamsFilePath(),
                            "lower=-85\nupper=-40\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_ms=50\n");
    // The blob with the NaN is still in the store, so this start would fail with E_INVALIDARG if
    // the parameters came from there.
    std::unique_ptr<IAdaptiveAuEffSwitch> fromFile(CreateAdaptiveAuEffSwitch(3));
    ASSERT_EQ(fromFile->Initialize(kMicrophone), S_OK);
    Run(*fromFile, &producer, {-70.0f, -90.0f});
    // One call is left from fromStore and one comes from -90 dB, below the file's -85; -70 dB set
    // none. Unlike the staged switch, this one logs nothing when it ends, or the count would be
    // three.
    EXPECT_EQ(Conditions().size(), 2u);
    EXPECT_EQ(Conditions().back(), QuietCall(kMicrophone, 1));
}

TEST(NoiseLevelSource, ReadsOnlyFiniteLevelsOfTheSystemsSectionsAndRefusesBadArguments) {
    Kiv::Testing::TempSystemRoot root;
    std::unique_ptr<IAdaptiveAuEffSrc> source(CreateDefaultAdaptiveAuEffSrc());
    float level = 1.0f;
    EXPECT_EQ(source->GetSource(AAESrcId_NSM_Noise_Level, 4, &level), E_FAIL) << "before Initialize";
    EXPECT_EQ(source->Initialize(nullptr), E_INVALIDARG);

    NoiseLevelProducer communications(SectionPart(kMicrophone), 0);
    NoiseLevelProducer standard(SectionPart(kMicrophone), 2);
    communications.Publish(-61.0f);
    standard.Publish(-72.0f);
    ASSERT_EQ(source->Initialize(kMicrophone), S_OK);
    EXPECT_EQ(source->Initialize(kMicrophone), E_FAIL);

    struct Case {
        const char* name;
        float communicationsLevel;
        float defaultLevel;
        HRESULT expected;
        float level;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One source serves the rows in order, and a result depends on what was read before. A level
    // that changed since its last reading wins, with communications looked at first: row 1 gives
    // -61 and row 2, with the same levels, gives -72 because the default section has not been read
    // yet. With no change the last section used answers again, as -73 in row 4.
    const Case cases[] = {
        {"the communications level changed first", -61.0f, -72.0f, S_OK, -61.0f},
        {"the default level read for the first time", -61.0f, -72.0f, S_OK, -72.0f},
        {"only the default level changed", -61.0f, -73.0f, S_OK, -73.0f},
        {"nothing changed: the last section's level", -61.0f, -73.0f, S_OK, -73.0f},
        {"the communications level changed", -58.0f, -73.0f, S_OK, -58.0f},
        {"a NaN is passed over", nan, -73.0f, S_OK, -73.0f},
        {"an infinity is passed over", -58.0f, std::numeric_limits<float>::infinity(), S_OK, -58.0f},
        {"no finite level at all", nan, nan, AAESRC_E_NO_LEVEL, 1.0f},
    };
    for (const auto& c : cases) {
        communications.Publish(c.communicationsLevel);
        standard.Publish(c.defaultLevel);
        // 1.0 is not a level published by the table, so the last row shows that the output is left
        // alone when no finite level is found.
        level = 1.0f;
        EXPECT_EQ(source->GetSource(AAESrcId_NSM_Noise_Level, 4, &level), c.expected) << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }

    EXPECT_EQ(source->GetSource(AAESrcId_NSM_Noise_Level, 8, &level), E_INVALIDARG);
    EXPECT_EQ(source->GetSource(3, 4, &level), E_INVALIDARG);
    EXPECT_EQ(source->GetSource(AAESrcId_NSM_Noise_Level, 4, nullptr), E_INVALIDARG);
    const INT32 mode = 5;
    EXPECT_EQ(source->SetSource(2, 4, &mode), E_INVALIDARG);
    EXPECT_EQ(source->GetSource(AAESrcId_AMD_DSP_APO_Noise_Level, 4, &level), AAESRC_E_NO_LEVEL) << "no DSP";
    EXPECT_EQ(source->SetSource(AAESrcCtrlId_AMD_DSP_APO_Mode, 4, &mode), E_FAIL) << "no DSP";
}

TEST(NoiseLevelSource, IgnoresASectionThatIsNotTheSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "a section of another owner needs the superuser to make";
    Kiv::Testing::TempSystemRoot root;
    {
        NoiseLevelProducer squatter(SectionPart(kMicrophone), 0);
        squatter.Publish(-50.0f);
        for (const char* kind : {".section", ".mutex"}) {
            // Rebuilds the file name behind the section: the backslash after Global is escaped as
            // %5C, and kind[1] tells .mutex from .section, since the mutex's name has _MUTEX
            // added.
            const auto file = root.Path() / "BaseNamedObjects" /
                              ("Global%5COsl_Gen4BSSNLT2_" + Kiv::Platform::Utf16ToUtf8(SectionPart(kMicrophone)) +
                               "_{98951333-B9CD-48B1-A0A3-FF40682D73F7}" + (kind[1] == 'm' ? "_MUTEX" : "") + kind);
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << file;
        }
        std::unique_ptr<IAdaptiveAuEffSrc> source(CreateDefaultAdaptiveAuEffSrc());
        ASSERT_EQ(source->Initialize(kMicrophone), S_OK);
        float level = 1.0f;
        // Another owner's section causes no error in Initialize; it shows up here as the absence
        // of a level.
        EXPECT_EQ(source->GetSource(AAESrcId_NSM_Noise_Level, 4, &level), AAESRC_E_NO_LEVEL);
    }
}

}  // namespace
