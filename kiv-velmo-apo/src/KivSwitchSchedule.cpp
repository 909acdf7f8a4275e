// The switch schedule of a processor chain (see the header). Every function
// but Reset and ResetEffect runs on the audio thread, between or within
// blocks: no allocation, no lock, no system call.
#include "KivSwitchSchedule.h"

#include <algorithm>
#include <cmath>

#include "KivRtSections.h"
#include "kiv/dsp/CrossFade.h"

KIV_RT_CODE void KivSwitchAsk(KivSwitchEffect& effect, bool wanted, bool on) noexcept {
    effect.wanted = wanted;
    effect.pending = on != wanted;
}

void KivSwitchSchedule::Reset(bool busCapable, std::uint32_t busFrames, std::uint32_t busRate) noexcept {
    m_busCapable = busCapable;
    m_busFrames = busFrames;
    m_busCoefficient = 1.0f;
    ComputeSmoothingCoefficient(busRate, kBusFadeMs, kBusFadeLevelDb, &m_busCoefficient);
    m_state = State::InPlace;
    m_mix = 1.0f;
    m_since = m_settle = 0;
    m_waiting = false;
}

void KivSwitchSchedule::ResetEffect(KivSwitchEffect& effect) noexcept { effect = KivSwitchEffect{}; }

KIV_RT_CODE bool KivSwitchSchedule::IsBusy(IKivSwitchChain& chain) noexcept {
    if (m_state != State::InPlace) return true;
    for (std::size_t i = 0; i < chain.SwitchCount(); ++i) {
        const KivSwitchEffect* effect = chain.SwitchState(i);
        if (effect == nullptr) continue;
        if (effect->pending || effect->fading || effect->sinceSwitch < effect->settle || chain.IsSwitchedOn(i))
            return true;
    }
    return false;
}

KIV_RT_CODE bool KivSwitchSchedule::StartBlock(IKivSwitchChain& chain) noexcept {
    if (m_state == State::InPlace) {
        switch (AskedOfBus(chain)) {
            case Request::Serial: m_waiting = false; return false;
            case Request::Wait: m_waiting = true; return false;
            case Request::On: StartBusSwitchOn(chain); break;
            case Request::Off:
                m_state = State::FadingOut;
                m_mix = 1.0f;
                break;
        }
    }
    // Asked back the other way before the fade has ended: it turns back from
    // where it is.
    if (m_state == State::Settling || m_state == State::FadingIn) {
        if (AskedOfBus(chain) == Request::Off) m_state = State::FadingOut;
    } else if (m_state == State::FadingOut) {
        bool staying = false;
        for (std::size_t i = 0; i < chain.SwitchCount(); ++i) {
            const KivSwitchEffect* effect = chain.SwitchState(i);
            staying = staying || (effect != nullptr && !effect->pending && chain.IsSwitchedOn(i));
        }
        if (staying) m_state = State::FadingIn;
    }
    // Apart, the effects switch only as the bus fade has them.
    m_waiting = true;
    return true;
}

KIV_RT_CODE bool KivSwitchSchedule::BeforeEffect(IKivSwitchChain& chain, std::size_t i) noexcept {
    KivSwitchEffect* effect = chain.SwitchState(i);
    if (effect == nullptr) return false;
    if (effect->pending && !m_waiting) Switch(chain, i, *effect);
    m_waiting = m_waiting || effect->pending ||
                (effect->delayed && (effect->fading || effect->sinceSwitch < effect->settle));
    return effect->fading;
}

KIV_RT_CODE void KivSwitchSchedule::AfterEffect(IKivSwitchChain& chain, std::size_t i, KivSwitchWatch watch) noexcept {
    KivSwitchEffect* effect = chain.SwitchState(i);
    if (effect == nullptr) return;
    const KivSwitchFormat format = chain.SwitchFormat(i);
    switch (watch) {
        case KivSwitchWatch::Unchanged:
            effect->fading = false;
            effect->fadeFrames = effect->sinceSwitch;
            break;
        case KivSwitchWatch::Changed:
            if (effect->sinceSwitch > std::uint64_t{format.sampleRate} * kFadeWatchMs / 1000) effect->fading = false;
            break;
        case KivSwitchWatch::Unwatched: effect->fading = false; break;
    }
    effect->sinceSwitch += format.blockFrames;
}

KIV_RT_CODE KivBusFade KivSwitchSchedule::BusFadeOfBlock(IKivSwitchChain& chain) noexcept {
    switch (m_state) {
        case State::InPlace: return {};
        case State::Settling:
            m_since += m_busFrames;
            if (m_since >= m_settle) m_state = State::FadingIn;
            return {};
        case State::Releasing: {
            bool fading = false;
            for (std::size_t i = 0; i < chain.SwitchCount(); ++i) {
                const KivSwitchEffect* effect = chain.SwitchState(i);
                fading = fading || (effect != nullptr && (effect->fading || effect->sinceSwitch < effect->settle));
            }
            if (!fading) m_state = State::InPlace;
            return {};
        }
        case State::FadingIn:
        case State::FadingOut: break;
    }
    return {true, m_mix, m_state == State::FadingIn ? 1.0f : 0.0f, m_busCoefficient};
}

KIV_RT_CODE void KivSwitchSchedule::BusFaded(IKivSwitchChain& chain, float mix) noexcept {
    const float target = m_state == State::FadingIn ? 1.0f : 0.0f;
    m_mix = mix;
    if (std::fabs(target - mix) >= kBusFadeSettled) return;
    m_mix = target;
    if (m_state == State::FadingIn) {
        m_state = State::InPlace;
    } else {
        SwitchOffUnheard(chain);
        m_state = State::Releasing;
    }
}

// A bus switch needs at least two effects switching one way and none that
// stays on; while an effect still settles from an earlier switch, it waits.
KIV_RT_CODE KivSwitchSchedule::Request KivSwitchSchedule::AskedOfBus(IKivSwitchChain& chain) noexcept {
    if (!m_busCapable) return Request::Serial;
    std::size_t switching = 0;
    bool direction = false, settling = false;
    for (std::size_t i = 0; i < chain.SwitchCount(); ++i) {
        const KivSwitchEffect* effect = chain.SwitchState(i);
        if (effect == nullptr) continue;
        settling = settling || effect->fading || effect->sinceSwitch < effect->settle;
        if (effect->pending) {
            if (switching != 0 && effect->wanted != direction) return Request::Serial;
            direction = effect->wanted;
            ++switching;
        } else if (chain.IsSwitchedOn(i)) {
            return Request::Serial;
        }
    }
    if (switching < 2) return Request::Serial;
    if (settling) return Request::Wait;
    return direction ? Request::On : Request::Off;
}

// Every effect asked to switch on does so at once; the bus stays at its
// input until the slowest of them has settled.
KIV_RT_CODE void KivSwitchSchedule::StartBusSwitchOn(IKivSwitchChain& chain) noexcept {
    m_settle = 0;
    for (std::size_t i = 0; i < chain.SwitchCount(); ++i) {
        KivSwitchEffect* effect = chain.SwitchState(i);
        if (effect == nullptr || !effect->pending) continue;
        Switch(chain, i, *effect);
        m_settle = std::max(m_settle, effect->settle);
        effect->settle = 0;
    }
    m_state = State::Settling;
    m_since = 0;
    m_mix = 0.0f;
}

// The bus has faded to its input: every effect asked to switch off does so.
// One asked on meanwhile waits until the bus runs in place again, and then
// fades in on its own: switched on unheard, it would come in at full level.
KIV_RT_CODE void KivSwitchSchedule::SwitchOffUnheard(IKivSwitchChain& chain) noexcept {
    for (std::size_t i = 0; i < chain.SwitchCount(); ++i) {
        KivSwitchEffect* effect = chain.SwitchState(i);
        if (effect != nullptr && effect->pending && !effect->wanted) Switch(chain, i, *effect);
    }
}

KIV_RT_CODE std::uint64_t KivSwitchSchedule::FadeInFrames(const KivSwitchEffect& effect, std::uint32_t latency,
                                                          std::uint32_t sampleRate) noexcept {
    const std::uint64_t fade =
        effect.fadeFrames != 0 ? effect.fadeFrames : std::uint64_t{sampleRate} * kUnseenFadeMs / 1000;
    return latency + 2 * fade;
}

// Switches the effect as asked; switched off, it is watched until it passes
// its input unchanged (when its output can be compared with it at all).
KIV_RT_CODE void KivSwitchSchedule::Switch(IKivSwitchChain& chain, std::size_t i, KivSwitchEffect& effect) noexcept {
    effect.pending = false;
    const KivSwitchLatency latency = chain.SwitchEffect(i, effect.wanted);
    const KivSwitchFormat format = chain.SwitchFormat(i);
    effect.sinceSwitch = 0;
    effect.delayed = std::max(latency.before, latency.after) != 0;
    effect.fading = !effect.wanted && format.comparable;
    effect.settle = effect.fading ? 0 : FadeInFrames(effect, latency.after, format.sampleRate);
}
