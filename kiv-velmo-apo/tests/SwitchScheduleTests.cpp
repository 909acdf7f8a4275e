// The switch schedule on a chain of stand-in effects: when each asked switch
// takes place, and when the bus runs apart and cross-fades, in 256-frame
// blocks at 48 kHz. An effect's default fade is 50 ms (2400 frames); the bus
// fade reaches its target after 10 blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "KivSwitchSchedule.h"

namespace {
namespace SwitchScheduleTests {

constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kRate = 48000;
constexpr int kBlocks = 60;

// A stand-in effect: its latency while on and while off, and how long after
// it was switched off a block first leaves its input unchanged.
struct Effect {
    std::uint32_t latencyOn = 0;
    std::uint32_t latencyOff = 0;
    std::uint64_t fadeOut = 0;
    bool on = false;
};

struct Ask {
    int block;
    std::size_t effect;
    bool on;
};

struct Switched {
    int block;
    std::size_t effect;
    bool on;
    bool operator==(const Switched&) const = default;
};

struct Case {
    const char* name;
    bool busCapable;
    std::vector<Effect> effects;
    std::vector<Ask> asks;  // made before the block's StartBlock
    std::vector<Switched> switches;
    int fadeFrom;     // the first block the bus cross-fades; -1: never
    int inPlaceFrom;  // the first block in place after blocks run apart; -1: none run apart
};

std::ostream& operator<<(std::ostream& out, const Switched& s) {
    return out << "{block " << s.block << ", effect " << s.effect << (s.on ? ", on}" : ", off}");
}

class StandInChain final : public IKivSwitchChain {
public:
    explicit StandInChain(const Case& c) : m_effects(c.effects), m_states(c.effects.size()), m_sinceOff(c.effects.size()) {
        m_schedule.Reset(c.busCapable, kFrames, kRate);
    }

    std::size_t SwitchCount() noexcept override { return m_effects.size(); }
    KivSwitchEffect* SwitchState(std::size_t i) noexcept override { return &m_states[i]; }
    bool IsSwitchedOn(std::size_t i) noexcept override { return m_effects[i].on; }
    KivSwitchFormat SwitchFormat(std::size_t) noexcept override { return {kRate, kFrames, true}; }
    KivSwitchLatency SwitchEffect(std::size_t i, bool on) noexcept override {
        Effect& effect = m_effects[i];
        const std::uint32_t before = effect.on ? effect.latencyOn : effect.latencyOff;
        effect.on = on;
        m_sinceOff[i] = 0;
        switches.push_back({m_block, i, on});
        return {before, on ? effect.latencyOn : effect.latencyOff};
    }

    void AskFor(const Ask& ask) { KivSwitchAsk(m_states[ask.effect], ask.on, m_effects[ask.effect].on); }

    // One block, as the processor list runs it.
    void RunBlock(int block) {
        m_block = block;
        const bool apart = m_schedule.StartBlock(*this);
        if (!apart && m_ranApart && inPlaceFrom < 0) inPlaceFrom = block;
        m_ranApart = m_ranApart || apart;
        for (std::size_t i = 0; i < m_effects.size(); ++i) {
            const bool watched = m_schedule.BeforeEffect(*this, i);
            const bool passes = !m_effects[i].on && m_sinceOff[i] >= m_effects[i].fadeOut;
            m_schedule.AfterEffect(*this, i,
                                   !watched ? KivSwitchWatch::Unwatched
                                            : passes ? KivSwitchWatch::Unchanged : KivSwitchWatch::Changed);
            m_sinceOff[i] += kFrames;
        }
        if (!apart) return;
        const KivBusFade fade = m_schedule.BusFadeOfBlock(*this);
        if (!fade.fades) return;
        if (fadeFrom < 0) fadeFrom = block;
        // The cross-fade's follower, frame by frame.
        float mix = fade.mix;
        for (std::uint32_t f = 0; f < kFrames; ++f) mix = (1.0f - fade.coefficient) * mix + fade.coefficient * fade.target;
        m_schedule.BusFaded(*this, mix);
    }

    bool IsBusy() { return m_schedule.IsBusy(*this); }

    std::vector<Switched> switches;
    int fadeFrom = -1;
    int inPlaceFrom = -1;

private:
    std::vector<Effect> m_effects;
    std::vector<KivSwitchEffect> m_states;
    std::vector<std::uint64_t> m_sinceOff;
    KivSwitchSchedule m_schedule;
    int m_block = 0;
    bool m_ranApart = false;
};

StandInChain RunCase(const Case& c) {
    StandInChain chain(c);
    for (int b = 0; b < kBlocks; ++b) {
        for (const Ask& ask : c.asks)
            if (ask.block == b) chain.AskFor(ask);
        chain.RunBlock(b);
    }
    return chain;
}

// A delayed effect: 64 frames while on, none while off.
constexpr Effect kDelayedOff{64, 0, 1024, false};
constexpr Effect kDelayedOn{64, 0, 1024, true};
constexpr Effect kSlowOff{1024, 0, 1024, false};
constexpr Effect kPlainOff{0, 0, 512, false};
constexpr Effect kPlainOn{0, 0, 512, true};

TEST(SwitchSchedule, EffectsSwitchOneAfterAnotherAroundDelayedOnes) {
    const Case cases[] = {
        {"a plain effect switches in the block it is asked", false, {kPlainOff}, {{2, 0, true}}, {{2, 0, true}}, -1, -1},
        // 64 + 2 * 2400 frames: 19 blocks.
        {"after a delayed effect's switch-on, its latency and twice the default fade",
         false,
         {kDelayedOff, kPlainOff},
         {{0, 0, true}, {0, 1, true}},
         {{0, 0, true}, {19, 1, true}},
         -1,
         -1},
        {"a delayed effect after a plain one holds nothing before it",
         false,
         {kPlainOff, kDelayedOff},
         {{0, 0, true}, {0, 1, true}},
         {{0, 0, true}, {0, 1, true}},
         -1,
         -1},
        // Its fade-out took 1024 frames (4 blocks): 64 + 2 * 1024 frames, 9 blocks.
        {"after a delayed effect's switch-on, twice the fade-out it was last seen to take",
         false,
         {kDelayedOn, kPlainOff},
         {{0, 0, false}, {10, 0, true}, {10, 1, true}},
         {{0, 0, false}, {10, 0, true}, {19, 1, true}},
         -1,
         -1},
        // The delayed effect passes its input in block 4.
        {"after a delayed effect's switch-off, until it passes its input unchanged",
         false,
         {kDelayedOn, kPlainOn},
         {{0, 0, false}, {1, 1, false}},
         {{0, 0, false}, {5, 1, false}},
         -1,
         -1},
        {"effects that could fade the bus switch apart while another stays on",
         true,
         {kDelayedOn, kPlainOff, kPlainOff},
         {{0, 1, true}, {0, 2, true}},
         {{0, 1, true}, {0, 2, true}},
         -1,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StandInChain run = RunCase(c);
        EXPECT_EQ(run.switches, c.switches);
        EXPECT_EQ(run.fadeFrom, c.fadeFrom);
        EXPECT_EQ(run.inPlaceFrom, c.inPlaceFrom);
    }
}

TEST(SwitchSchedule, TheBusFadesOnceWhenItsEffectsSwitchTogether) {
    const Case cases[] = {
        // Both switch in block 1; unheard until the slower one has settled,
        // 1024 + 2 * 2400 frames (23 blocks), whichever comes first in the
        // chain; faded in over blocks 24-33.
        {"switched on: unheard until the slowest effect, first, has settled",
         true,
         {kSlowOff, kPlainOff},
         {{1, 0, true}, {1, 1, true}},
         {{1, 0, true}, {1, 1, true}},
         24,
         34},
        {"switched on: unheard until the slowest effect, last, has settled",
         true,
         {kPlainOff, kSlowOff},
         {{1, 0, true}, {1, 1, true}},
         {{1, 0, true}, {1, 1, true}},
         24,
         34},
        // Faded out over blocks 1-10, then switched off unheard; the bus runs
        // in place once the slower fade-out (1024 frames) has passed.
        {"switched off: the fade, then the effects, then in place once each passes its input",
         true,
         {kDelayedOn, kPlainOn},
         {{1, 0, false}, {1, 1, false}},
         {{10, 0, false}, {10, 1, false}},
         1,
         16},
        // The first effect fades out alone; the bus waits until it passed its
        // input (block 4), fades over blocks 5-14 and runs in place once the
        // others' fade-outs (512 frames) have passed.
        {"a bus switch waits while an effect still fades from its own",
         true,
         {kDelayedOn, kPlainOn, kPlainOn},
         {{0, 0, false}, {1, 1, false}, {1, 2, false}},
         {{0, 0, false}, {14, 1, false}, {14, 2, false}},
         5,
         18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StandInChain run = RunCase(c);
        EXPECT_EQ(run.switches, c.switches);
        EXPECT_EQ(run.fadeFrom, c.fadeFrom);
        EXPECT_EQ(run.inPlaceFrom, c.inPlaceFrom);
    }
}

// Busy while anything remains to be done: a switch asked, a fade-out not yet
// passed, a switch-on settling, or an effect on; idle only once all are done.
TEST(SwitchSchedule, IsBusyUntilEveryEffectIsOffAndSettled) {
    const Case c{"", false, {kDelayedOn, kPlainOff}, {}, {}, -1, -1};
    StandInChain chain(c);
    EXPECT_TRUE(chain.IsBusy());  // the first effect is on
    chain.AskFor({0, 0, false});
    for (int b = 0; b < 4; ++b) {
        chain.RunBlock(b);
        EXPECT_TRUE(chain.IsBusy()) << b;  // fading out: its input passes in block 4
    }
    chain.RunBlock(4);
    EXPECT_FALSE(chain.IsBusy());
    chain.AskFor({5, 1, true});
    EXPECT_TRUE(chain.IsBusy());
    chain.AskFor({5, 1, false});  // asked back before it switched: nothing left to do
    EXPECT_FALSE(chain.IsBusy());
}

}  // namespace SwitchScheduleTests
}  // namespace
