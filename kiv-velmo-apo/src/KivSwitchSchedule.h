// When the effects of one processor chain switch on and off. A delayed effect
// switching cross-fades between copies of the stream that lie its delay
// apart, and several such fades at once, or one after another, would each
// dip the level. So a switch that was asked for waits until every delayed
// effect before it has settled from its own; effects without delay switch as
// asked when nothing before them waits. When processing switches on or off
// for the whole bus (at least two effects switch the same way, and none stays
// on), the bus fades once instead: it runs the chain apart, on a copy of the
// block, while the effects switch and settle unheard, putting out the
// undelayed input, then cross-fades from it to the chain's output; switching
// off, it cross-fades from the chain's output to the input, switches the
// effects off unheard and runs in place again once every one of them leaves
// its input unchanged.
//
// The schedule touches no audio and no processor: it knows each effect by
// its place in the chain, through what the chain tells it (whether it runs,
// its own on flag, its latency around a switch, its format, and whether a
// block left its input unchanged), and tells the chain which effect to
// switch when, whether a block runs apart, and the bus's cross-fade.
// Real-time path (every [audio-thread] function): allocates nothing, takes no
// lock, makes no system call.
#pragma once

#include <cstddef>
#include <cstdint>

// One effect's switch state, kept with its processor; it belongs to the
// thread that switches the processor.
struct KivSwitchEffect {
    // A switch to `wanted` was asked and waits.
    bool pending = false;
    bool wanted = false;
    // Switched off, it is watched until a block leaves its input unchanged.
    bool fading = false;
    // Its last switch changed its delay.
    bool delayed = false;
    // Frames since its last switch; those its fade-in may take to settle.
    std::uint64_t sinceSwitch = 0;
    std::uint64_t settle = 0;
    // How long its last fade-out took; 0 until one was seen.
    std::uint64_t fadeFrames = 0;
};

// An effect's stream as the schedule needs it.
struct KivSwitchFormat {
    std::uint32_t sampleRate = 0;
    std::uint32_t blockFrames = 0;
    // Its output can be compared with its input (as many channels out as in).
    bool comparable = false;
};

// An effect's latency in frames just before and just after a switch.
struct KivSwitchLatency {
    std::uint32_t before = 0;
    std::uint32_t after = 0;
};

// What a block of a watched effect showed.
enum class KivSwitchWatch {
    Unwatched,  // not compared (not fading, or its block is not the bus's)
    Changed,    // compared: the output is not the input
    Unchanged,  // compared: the output is the input bit for bit, with sound
};

// The cross-fade of one block run apart: from the input (mix 0) to the
// chain's output (mix 1), a one-pole follower from `mix` to `target` with
// `coefficient` per frame. No fade: the block stays the input.
struct KivBusFade {
    bool fades = false;
    float mix = 0.0f;
    float target = 0.0f;
    float coefficient = 1.0f;
};

// The chain a schedule switches, in chain order. [audio-thread, or the
// thread that switches the processors]
class IKivSwitchChain {
public:
    // The number of effects.
    virtual std::size_t SwitchCount() noexcept = 0;
    // Effect `i`'s switch state; null when it does not run at all (skipped).
    virtual KivSwitchEffect* SwitchState(std::size_t i) noexcept = 0;
    // Its processor's own on flag.
    virtual bool IsSwitchedOn(std::size_t i) noexcept = 0;
    virtual KivSwitchFormat SwitchFormat(std::size_t i) noexcept = 0;
    // Switches it on or off as asked; its latency around the switch.
    virtual KivSwitchLatency SwitchEffect(std::size_t i, bool on) noexcept = 0;

protected:
    ~IKivSwitchChain() = default;
};

// [the switching thread] Asks `effect`, whose processor is `on`, to switch to
// `wanted`: it waits for the schedule unless it is there already.
void KivSwitchAsk(KivSwitchEffect& effect, bool wanted, bool on) noexcept;

class KivSwitchSchedule {
public:
    // The effects' default crossFadeSmoothing: the fade of an effect whose
    // fade-out has not been seen yet.
    static constexpr std::uint32_t kUnseenFadeMs = 50;
    // How long a switched-off effect is watched for its input passing
    // unchanged before it counts as settled all the same.
    static constexpr std::uint32_t kFadeWatchMs = 1000;
    // The whole bus's fade: the effects' one-pole form and default
    // crossFadeSmoothing, to -100 dB; settled within kBusFadeSettled.
    static constexpr float kBusFadeMs = 50.0f;
    static constexpr float kBusFadeLevelDb = -100.0f;
    static constexpr float kBusFadeSettled = 1e-5f;

    // [configuration thread] Runs in place, no fade under way; the bus fades
    // as a whole only when `busCapable` (every effect on the CPU, its channel
    // count unchanged, one format), in blocks of `busFrames` at `busRate`.
    void Reset(bool busCapable, std::uint32_t busFrames, std::uint32_t busRate) noexcept;
    // [configuration thread] Settled and not asked: what the effect's state
    // is when its processor starts.
    static void ResetEffect(KivSwitchEffect& effect) noexcept;

    // [audio-thread between blocks] Whether the next block is processed at
    // all: some effect is on, asked to switch, fading out or settling, or the
    // bus fades.
    bool IsBusy(IKivSwitchChain& chain) noexcept;

    // [audio-thread] The start of a block: takes up what the effects ask of
    // the bus and switches those a bus switch-on brings in. True when the
    // block runs apart (the chain on a copy, the block then the input, the
    // chain's output or the fade of BusFadeOfBlock).
    bool StartBlock(IKivSwitchChain& chain) noexcept;
    // [audio-thread] In chain order, just before effect `i` processes the
    // block: switches it when its turn has come. Whether its input is to be
    // compared with its output (it fades out).
    bool BeforeEffect(IKivSwitchChain& chain, std::size_t i) noexcept;
    // [audio-thread] Just after effect `i` processed the block: what the
    // comparison showed.
    void AfterEffect(IKivSwitchChain& chain, std::size_t i, KivSwitchWatch watch) noexcept;
    // [audio-thread] After the chain ran on a block apart: the cross-fade the
    // block takes. Without one the block stays the input.
    KivBusFade BusFadeOfBlock(IKivSwitchChain& chain) noexcept;
    // [audio-thread] The mix the block's cross-fade reached; at its target,
    // the bus runs in place again (faded in) or its effects asked off switch
    // off unheard (faded out).
    void BusFaded(IKivSwitchChain& chain, float mix) noexcept;

    // The frames a switched-on effect takes to settle: its latency, and twice
    // its fade (its last fade-out seen, or the default at `sampleRate`),
    // which leaves room for a hold before the fade as long as the fade itself.
    static std::uint64_t FadeInFrames(const KivSwitchEffect& effect, std::uint32_t latency,
                                      std::uint32_t sampleRate) noexcept;

private:
    // What a block asks of the bus: its own switches for the effects one
    // after another, to wait, or one fade for the bus.
    enum class Request { Serial, Wait, On, Off };
    // Where the bus stands in its fade: running in place, settling unheard
    // after its effects switched on, fading to the chain's output, fading to
    // the input before they switch off, or waiting for them to pass it.
    enum class State { InPlace, Settling, FadingIn, FadingOut, Releasing };

    Request AskedOfBus(IKivSwitchChain& chain) noexcept;
    void StartBusSwitchOn(IKivSwitchChain& chain) noexcept;
    void SwitchOffUnheard(IKivSwitchChain& chain) noexcept;
    void Switch(IKivSwitchChain& chain, std::size_t i, KivSwitchEffect& effect) noexcept;

    bool m_busCapable = false;
    std::uint32_t m_busFrames = 0;
    float m_busCoefficient = 1.0f;
    State m_state = State::InPlace;
    float m_mix = 1.0f;
    std::uint64_t m_since = 0;
    std::uint64_t m_settle = 0;
    // Within a block: a switch before the next effect waits, so it waits too.
    bool m_waiting = false;
};
