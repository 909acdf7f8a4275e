// The manager's worker with scripted switches: which switch runs when, what
// it publishes, and that no wake-up is lost while the worker is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "AdaptiveAuEffManager.h"
#include "OslTestSupport.h"

namespace {

using namespace OslTesting;

// What the scripted switches did, and what they are to do next.
struct SwitchScript {
    // Guards the hold flags and the two vectors, which the worker and the test thread both touch;
    // the atomics are read without it.
    std::mutex mutex;
    // Wakes the factory after holdCreation has changed; Hold is the one that signals it.
    std::condition_variable released;
    bool holdCreation = false;      // the factory waits until this clears
    bool creationWaiting = false;   // the factory is waiting
    std::vector<UINT32> scenarios;  // ids the factory was asked for
    std::vector<std::u16string> endpoints;  // endpoints of the switches initialised
    // Scripted switches that exist now, counted by their constructor and destructor. The tests
    // read 1 as "a switch runs" and 0 as "it was deleted".
    std::atomic<int> live{0};
    // Calls of Process, the failing ones included; the count runs on across switches and managers
    // of one test.
    std::atomic<int> ticks{0};
    std::atomic<INT32> mode{1};
    std::atomic<float> level{-42.5f};
    std::atomic<bool> failProcess{false};
    std::atomic<bool> failInitialize{false};
};
// The factory is a plain function without a context argument, so it and its switches reach the
// script here. The pointer must stay set for as long as a worker can run.
SwitchScript* g_script = nullptr;

class ScriptedSwitch final : public IAdaptiveAuEffSwitch {
public:
    ScriptedSwitch() { ++g_script->live; }
    ~ScriptedSwitch() override { --g_script->live; }
    // A refused start leaves no endpoint entry, yet the switch counts as live until its owner
    // deletes it.
    HRESULT Initialize(const WCHAR* endpointId) override {
        if (g_script->failInitialize) return E_FAIL;
        std::lock_guard lock(g_script->mutex);
        g_script->endpoints.emplace_back(endpointId);
        return S_OK;
    }
    HRESULT GetPeriod(UINT32* periodMs) override {
        *periodMs = 20;
        return S_OK;
    }
    // On failure neither the caller's mode nor the stored level is written, so what was read last
    // remains.
    HRESULT Process(INT32* mode) override {
        ++g_script->ticks;
        if (g_script->failProcess) return E_FAIL;
        *mode = g_script->mode;
        // The level is taken at the tick, so GetNoiseLevel gives the reading of the last
        // successful Process, and 0 before the first.
        m_level = g_script->level;
        return S_OK;
    }
    HRESULT Reset() override { return S_OK; }
    HRESULT GetNoiseLevel(float* level) override {
        *level = m_level;
        return S_OK;
    }

private:
    float m_level = 0.0f;
};

// Logs the request before it decides, so that scenarios without a switch are counted too. Only
// scenario 3 yields a switch; the others get null.
IAdaptiveAuEffSwitch* CreateScriptedSwitch(UINT32 scenario) noexcept {
    std::unique_lock lock(g_script->mutex);
    g_script->scenarios.push_back(scenario);
    g_script->creationWaiting = true;
    // The wait gives up the mutex, which lets the test call CreationWaiting and Hold meanwhile.
    // When nothing is held the mutex is kept throughout, so no other thread sees creationWaiting
    // true unless the factory really blocks.
    g_script->released.wait(lock, [] { return !g_script->holdCreation; });
    g_script->creationWaiting = false;
    // The switch is constructed with the mutex still held, so its constructor must not lock it; it
    // touches only the atomic count.
    return scenario == 3 ? new ScriptedSwitch() : nullptr;
}

class AdaptiveAuEffManagerWorker : public ::testing::Test {
protected:
    AdaptiveAuEffManagerWorker() { g_script = &script; }
    ~AdaptiveAuEffManagerWorker() override { g_script = nullptr; }

    // The endpoints, their scenario 3 and the default are in place before the manager starts, so
    // the worker finds the microphone as soon as both values are on.
    void SetUp() override {
        AddCaptureEndpoint(kMicrophone, 1, 3);
        AddCaptureEndpoint(kHeadset, 1, 3);
        MakeDefaultCapture(kMicrophone);
        manager = std::make_unique<CAdaptiveAuEffManager>(&CreateScriptedSwitch);
        ASSERT_EQ(manager->Initialize(), S_OK);
    }
    // The manager has to go here and not with the members: the fixture's destructor body clears
    // g_script before any member is destroyed, and a worker still running would then use a null
    // script.
    void TearDown() override { manager.reset(); }

    // The value fills the first four of eight zeroed bytes, so a size of 8 is backed by real
    // memory. Set is expected to return S_OK even for a size it ignores.
    void SetValue(UINT32 id, INT32 value, UINT32 size = 4) {
        BYTE bytes[8] = {};
        std::memcpy(bytes, &value, sizeof(value));
        EXPECT_EQ(manager->Set(id, size, bytes), S_OK);
    }
    // Id 4 is the VOIP value and id 2 the feature. Both must be on, so from the all-off state it
    // is the second call that starts the switch.
    void Enable() {
        SetValue(4, 1);
        SetValue(2, 1);
    }
    // T must be four bytes wide, since the size passed to Get is fixed at 4.
    template <typename T>
    T Read(UINT32 id) {
        T value{};
        UINT32 size = 4;
        EXPECT_EQ(manager->Get(id, &size, reinterpret_cast<BYTE*>(&value)), S_OK);
        return value;
    }
    void Hold(bool hold) {
        {
            // The flag changes under the mutex, so the change cannot fall between the factory's
            // check of it and its going to sleep, where the wake-up would be lost.
            std::lock_guard lock(script.mutex);
            script.holdCreation = hold;
        }
        script.released.notify_all();
    }
    bool CreationWaiting() {
        std::lock_guard lock(script.mutex);
        return script.creationWaiting;
    }
    // Returns a copy, so the test compares without holding the lock the worker needs.
    std::vector<std::u16string> Endpoints() {
        std::lock_guard lock(script.mutex);
        return script.endpoints;
    }

    Kiv::Testing::TempSystemRoot root;
    ComScope com;
    SwitchScript script;
    std::unique_ptr<CAdaptiveAuEffManager> manager;
};

TEST_F(AdaptiveAuEffManagerWorker, RunsASwitchOnlyWhileBothValuesAreOn) {
    struct Step {
        const char* name;
        UINT32 id;
        INT32 value;
        UINT32 size;
        int live;
    } steps[] = {
        {"VOIP alone", 4, 1, 4, 0},
        {"feature of size 8 is ignored", 2, 1, 8, 0},
        {"feature 7 counts as on", 2, 7, 4, 1},
        {"the same value again", 2, 1, 4, 1},
        {"VOIP off", 4, 0, 4, 0},
        {"VOIP on again", 4, 1, 4, 1},
        {"feature off", 2, 0, 4, 0},
    };
    for (const auto& s : steps) {
        SetValue(s.id, s.value, s.size);
        EXPECT_TRUE(Eventually([&] { return script.live == s.live; })) << s.name;
        // Settled: the live count stays as it is while the worker is idle.
        EXPECT_TRUE(Eventually([&] { return !CreationWaiting(); })) << s.name;
        EXPECT_EQ(script.live, s.live) << s.name;
    }
    std::lock_guard lock(script.mutex);
    // Two of the seven steps build a switch, "feature 7" and "VOIP on again", so the log is {3,
    // 3}. A rebuild on "the same value again" would add a third entry that the live count alone
    // might hide.
    EXPECT_EQ(script.scenarios, std::vector<UINT32>(2, 3u)) << "one switch per enable, of the endpoint's scenario";
}

// Ids mean different things in each direction: Set 2 turns the feature on or off, while Get 2
// reads the mode and Get 3 the level.
TEST_F(AdaptiveAuEffManagerWorker, PublishesWhatTheSwitchReportsAndKeepsItAfterTheSwitchGoes) {
    Enable();
    script.mode = 1;
    script.level = -61.25f;
    // -61.25 has an exact float representation, so it can be compared with ==.
    ASSERT_TRUE(Eventually([&] { return Read<INT32>(2) == 1 && Read<float>(3) == -61.25f; }));
    SetValue(2, 0);
    ASSERT_TRUE(Eventually([&] { return script.live == 0; }));
    EXPECT_EQ(Read<INT32>(2), 1);
    EXPECT_EQ(Read<float>(3), -61.25f);

    // A failing Process ends the switch; the level stays, the preset mode is published.
    Enable();
    ASSERT_TRUE(Eventually([&] { return script.live == 1; }));
    script.failProcess = true;
    ASSERT_TRUE(Eventually([&] { return script.live == 0; }));
    // Read without polling, so this relies on the preset mode being published before the failed
    // switch is deleted.
    EXPECT_EQ(Read<INT32>(2), 0);
    EXPECT_EQ(Read<float>(3), -61.25f);
}

TEST_F(AdaptiveAuEffManagerWorker, FollowsTheDefaultCaptureEndpointAndIgnoresOtherChanges) {
    Enable();
    ASSERT_TRUE(Eventually([&] { return script.live == 1; }));
    // The next two calls each differ from the watched default in one respect: the first in the
    // flow, the second in the role.
    ASSERT_EQ(Kiv::Platform::SetDefaultEndpoint(eRender, eCommunications, kHeadset), S_OK);
    ASSERT_EQ(Kiv::Platform::SetDefaultEndpoint(eCapture, eConsole, kHeadset), S_OK);
    MakeDefaultCapture(kHeadset);
    // Had either of the earlier changes been followed, the headset would be listed more than once
    // by the end.
    ASSERT_TRUE(Eventually([&] { return Endpoints().size() == 2; }));
    EXPECT_EQ(Endpoints(), (std::vector<std::u16string>{kMicrophone, kHeadset}))
        << "only the communications default of the capture flow builds a new switch";
    // The new switch is already counted when it logs its endpoint, so 1 means that the
    // microphone's switch was gone by then.
    EXPECT_EQ(script.live, 1);
    UINT32 size = 4;
    INT32 supported = 0;
    EXPECT_EQ(manager->Get(1, &size, reinterpret_cast<BYTE*>(&supported)), S_OK);
    EXPECT_EQ(supported, 1);
}

TEST_F(AdaptiveAuEffManagerWorker, AChangeThatArrivesWhileTheWorkerHandlesThePreviousOneIsNotLost) {
    // Once the worker waits for changes: enable, and while it builds the switch, disable again.
    Enable();
    ASSERT_TRUE(Eventually([&] { return script.live == 1; }));
    SetValue(2, 0);
    ASSERT_TRUE(Eventually([&] { return script.live == 0; }));
    // Held before the value changes; otherwise the factory could pass before the disable is sent.
    Hold(true);
    SetValue(2, 1);
    ASSERT_TRUE(Eventually([&] { return CreationWaiting(); }));
    SetValue(2, 0);
    Hold(false);
    EXPECT_TRUE(Eventually([&] { return script.live == 0 && !CreationWaiting(); }));
    // The count may be 0 simply because the released switch has not been constructed yet. The
    // pause gives a switch that wrongly stays the time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(script.live, 0) << "the disable that came meanwhile was handled";

    // The same for the endpoint: switch to the headset and back while the switch is built.
    Enable();
    ASSERT_TRUE(Eventually([&] { return script.live == 1; }));
    const std::size_t built = Endpoints().size();
    Hold(true);
    MakeDefaultCapture(kHeadset);
    ASSERT_TRUE(Eventually([&] { return CreationWaiting(); }));
    MakeDefaultCapture(kMicrophone);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the notification arrive
    Hold(false);
    // Two more switches are expected: the headset's, whose creation was held, and then the
    // microphone's. If the change back were lost, the count would stop at built + 1.
    EXPECT_TRUE(Eventually([&] { return Endpoints().size() == built + 2; }));
    EXPECT_EQ(Endpoints().back(), kMicrophone);
}

TEST_F(AdaptiveAuEffManagerWorker, DestroyingTheManagerWhileASwitchRunsEndsTheWorkerAndTheSwitch) {
    for (int round = 0; round < 20; ++round) {
        // The first round uses the manager from SetUp; each later one builds its own.
        if (!manager) {
            manager = std::make_unique<CAdaptiveAuEffManager>(&CreateScriptedSwitch);
            ASSERT_EQ(manager->Initialize(), S_OK);
        }
        // Ticks add up over the rounds, so the count before enabling is needed to tell that this
        // round's switch has run Process.
        const int ticks = script.ticks;
        Enable();
        ASSERT_TRUE(Eventually([&] { return script.live == 1 && script.ticks > ticks; }));
        manager.reset();
        // Checked without polling: the destructor may return only after the worker has ended and
        // the switch is deleted.
        EXPECT_EQ(script.live, 0) << "round " << round;
    }
}

TEST_F(AdaptiveAuEffManagerWorker, NoSwitchForAScenarioThatIsAbsentUnknownOrFailsToStart) {
    // The last field is the number of factory calls: 0 when the scenario is rejected beforehand, 1
    // when the factory is asked but no switch survives. 0xFFFFFFFF is -1 when read as signed.
    struct Case {
        const char* name;
        std::optional<ULONG> scenario;
        bool failInitialize;
        std::size_t asked;
    } cases[] = {
        {"scenario absent", std::nullopt, false, 0},
        {"scenario 0", 0, false, 0},
        {"negative scenario", 0xFFFFFFFFu, false, 0},
        {"scenario without class", 9, false, 1},
        {"switch fails to initialise", 3, true, 1},
    };
    // The fixture's manager would react to the same default endpoint and add its own factory calls
    // to the log.
    manager.reset();
    for (const auto& c : cases) {
        Kiv::Testing::TempSystemRoot caseRoot;
        AddCaptureEndpoint(kMicrophone, 1, c.scenario);
        MakeDefaultCapture(kMicrophone);
        {
            std::lock_guard lock(script.mutex);
            script.scenarios.clear();
        }
        // Set before the manager exists, so its worker cannot start a switch under the previous
        // case's setting.
        script.failInitialize = c.failInitialize;
        CAdaptiveAuEffManager caseManager(&CreateScriptedSwitch);
        ASSERT_EQ(caseManager.Initialize(), S_OK);
        BYTE on[4] = {1, 0, 0, 0};
        caseManager.Set(4, 4, on);
        caseManager.Set(2, 4, on);
        const auto asked = [&] {
            std::lock_guard lock(script.mutex);
            return script.scenarios.size();
        };
        // With 0 expected, the poll below would succeed at once; the pause lets an unwanted call
        // happen first.
        if (c.asked == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(Eventually([&] { return asked() == c.asked; })) << c.name;
        EXPECT_TRUE(Eventually([&] { return script.live == 0; })) << c.name;
        // Asked again after the switch is gone, to catch a second attempt following a failed
        // start.
        EXPECT_EQ(asked(), c.asked) << c.name;
    }
}

}  // namespace
