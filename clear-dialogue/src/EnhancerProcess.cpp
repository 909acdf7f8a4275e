// The enhancer's frame step: loudness, input gain, features, the network's
// band masks, dialogue and background synthesis, presence cascade, centre
// rebuild, delay lines and remix, one 1024-frame frame per call.
// Real-time: touches only the engine, the caller's buffers and the scratch;
// no allocation, no lock, no system call.
#include <algorithm>

#include "EnhancerEngine.h"

namespace {

using namespace KivEnhancerStatus;

constexpr std::int32_t N = kEnhancerFrames;
constexpr std::size_t kBufferBytes = sizeof(float) * N;

// Non-finite samples become silence, so that they never reach the state.
void CopySanitised(const float* in, float* out) {
    // Zero replaces NaN and infinity because a recursive filter would carry either one on into
    // later frames.
    for (std::int32_t i = 0; i < N; ++i) out[i] = std::isfinite(in[i]) ? in[i] : 0.0f;
}

// Runs four sections in place on each buffer, with presence[i] tied to buffers[i], so its history
// follows that position from frame to frame.
void Presence(BiquadStage (&presence)[3][4], float* const* buffers, std::int32_t count) {
    // The cascades run side by side unless two of them filter one buffer in turn.
    bool distinct = true;
    // Side by side, each cascade reads its buffer's samples before another has finished with them,
    // so a shared buffer would not get one filter after the other. Such a case takes the slower
    // path below.
    for (std::int32_t i = 0; i < count; ++i)
        for (std::int32_t j = i + 1; j < count; ++j) distinct = distinct && buffers[i] != buffers[j];
    if (distinct && count > 0) {
        BiquadStage* stages[3 * 4];
        for (std::int32_t b = 0; b < count; ++b)
            for (int k = 0; k < 4; ++k) stages[4 * b + k] = &presence[b][k];
        BiquadProcessChains(stages, 4, buffers, buffers, count, N);
        return;
    }
    std::int32_t i = 0;
    // With three buffers, 0 and 1 go through as a pair, then 2 goes alone. A count of zero also
    // ends here and does nothing.
    for (; i + 1 < count; i += 2) {
        for (int k = 0; k < 4; ++k) {
            BiquadProcessPair(&presence[i][k], &presence[i + 1][k], buffers[i], buffers[i + 1], buffers[i],
                              buffers[i + 1], N);
        }
    }
    if (i < count) {
        for (int k = 0; k < 4; ++k) BiquadProcess(&presence[i][k], buffers[i], buffers[i], N);
    }
}

}  // namespace

// Copies the input into the engine's frames, levels it, gets masks from the network, then splits
// each front channel into dialogue and background and remixes them. The input is fully copied
// before output is written, so the two may share buffers. Loudness, filters and delay lines carry
// state, so frames must come in order.
std::int32_t ClearDialogueEnhancerProcess(ClearDialogueEnhancer* handle, const float* const* input,
                                          float* const* output, std::int32_t frames, void* scratch) noexcept {
    if (handle == nullptr || handle->engine == nullptr || input == nullptr || output == nullptr ||
        scratch == nullptr || frames != N) {
        return BadArgument;
    }
    if (handle->extendedOutput != 0) return EnhancerStatus::NotAvailable;
    EnhancerEngine& e = *handle->engine;
    auto* bytes = static_cast<std::uint8_t*>(scratch);
    auto* features = reinterpret_cast<float*>(bytes);
    auto* masks = reinterpret_cast<float*>(bytes + handle->featureBytes);
    // Scratch holds features, then masks, then three frame buffers, then the shared work area. The
    // caller must provide room for all four.
    std::uint8_t* work = bytes + handle->featureBytes + handle->maskBytes;
    FillBuffer(features, 0, static_cast<std::size_t>(handle->featureBytes));
    FillBuffer(masks, 0, static_cast<std::size_t>(handle->maskBytes));
    float* const w[3] = {reinterpret_cast<float*>(work), reinterpret_cast<float*>(work) + N,
                         reinterpret_cast<float*>(work) + 2 * N};
    void* area = work + 3 * kBufferBytes;  // front end, extractors, loudness stage in turn

    const bool bypass = e.settings.bypass != 0;
    const bool enable = e.settings.enable != 0;
    const std::int32_t channels = e.channels;
    const bool hasCentre = (e.activeMask & 1) != 0;
    float* const* fb = e.frames;

    // Analysis half.
    for (std::int32_t c = 0; c < channels; ++c) {
        // All inputs are checked before the first copy, so a null channel leaves the engine's
        // state alone.
        if (input[c] == nullptr) return BadArgument;
    }
    for (std::int32_t c = 0; c < channels; ++c) CopySanitised(input[c], fb[c]);
    if (e.loudness != nullptr) {
        // Four hops of 256 cover the 1024 frames, the last starting at 768. The stage works in
        // place and runs before the bypass test, so bypassed audio is levelled too. Only negative
        // results stop the frame.
        for (std::int32_t hop = 0; hop < 4; ++hop) {
            float* at[kEnhancerMaxChannels];
            for (std::int32_t c = 0; c < channels; ++c) at[c] = fb[c] + hop * 256;
            if (const std::int32_t st = EnhancerLoudnessProcess(e.loudness, at, at, 256, area); st < 0) return st;
        }
    }
    // Reset each frame because only the folding branch sets it, and the synthesis half picks its
    // buffers by it.
    e.centreFolded = 0;
    std::int32_t n = 0;
    if (!bypass) {
        // Scaling the engine's frames affects the network input, the background and the disabled
        // path alike; bypass skips it.
        for (std::int32_t c = 0; c < channels; ++c) VectorScaleInPlace(fb[c], e.inputGain, N);
        if (enable) {
            n = std::min(channels, e.modelChannels);
            const float* net[3] = {w[0], w[1], w[2]};
            if (hasCentre && e.modelChannels == 2) {
                e.centreFolded = 1;
                // A two-channel model has no place for a centre, so 0.707 of it, about -3 dB, goes
                // to both sides. A centre of 1.0 with a side of 0.2 gives 0.907. The sums go to w,
                // leaving the frames themselves unfolded.
                for (std::int32_t i = 0; i < N; ++i) {
                    const float centre = fb[0][i] * 0.707f;
                    w[1][i] = fb[1][i] + centre;
                    w[2][i] = fb[2][i] + centre;
                }
                net[0] = w[1];
                net[1] = w[2];
            } else if (hasCentre && e.modelChannels == 3) {
                for (int c = 0; c < 3; ++c) CopyBuffer(w[c], fb[c], kBufferBytes);
                // The model takes the centre last while the frames hold it first. The synthesis
                // half must use this same order for its buffers.
                net[0] = w[1];
                net[1] = w[2];
                net[2] = w[0];
            } else {
                for (std::int32_t c = 0; c < n; ++c) CopyBuffer(w[c], fb[c], kBufferBytes);
            }
            if (const std::int32_t st = SpectralFrontEndAnalyse(e.frontEnd, net, features, N, n, area); st != 0) {
                return MapModelClassStatus(st);
            }
            // A failed run is negative (the runtime's public codes).
            if (const std::int32_t st = NeuralRuntimeRun(handle->runtime, features, masks, work); st != 0) {
                return st < 0 ? st : KivEnhancerStatus::OtherFailure;
            }
        }
    }

    // Synthesis half.
    if (e.settings.levelCurve == 2 && e.customLoaded[0] == 0) return EnhancerStatus::CustomCurveMissing;
    for (std::int32_t c = 0; c < channels; ++c) {
        if (output[c] == nullptr) return BadArgument;
    }
    if (bypass) {
        for (std::int32_t c = 0; c < channels; ++c) CopyBuffer(output[c], fb[c], kBufferBytes);
        return Ok;
    }
    if (!enable) {
        // Disabled audio keeps the input gain and passes through the delay lines, whereas bypass
        // copies straight out and does not feed them.
        for (std::int32_t c = 0; c < channels; ++c) DelayLineProcess(&e.delays[c], fb[c], output[c], N);
        return Ok;
    }

    const std::int32_t front = std::min(channels, 3);
    float* dialogue[3] = {w[0], w[1], w[2]};
    float* background[3] = {fb[0], fb[1], fb[2]};
    // Repeats the channel order given to the network, so that each mask meets its own channel. In
    // the folded case w[0] and fb[0] stay free for the rebuilt centre.
    if (e.centreFolded != 0) {
        dialogue[0] = w[1];
        dialogue[1] = w[2];
        background[0] = fb[1];
        background[1] = fb[2];
    } else if (hasCentre && e.modelChannels == 3) {
        dialogue[0] = w[1], dialogue[1] = w[2], dialogue[2] = w[0];
        background[0] = fb[1], background[1] = fb[2], background[2] = fb[0];
    }
    // The synthesis writes the first n dialogue buffers whole; the others
    // start silent.
    for (float* b : w) {
        // Buffers outside the first n still hold leftovers from the analysis half, which the remix
        // would otherwise mix in. In the folded case that is w[0].
        if (std::find(dialogue, dialogue + n, b) == dialogue + n) FillBuffer(b, 0, kBufferBytes);
    }
    if (const std::int32_t st = SpectralFrontEndSynthesise(e.frontEnd, masks, dialogue, background, nullptr, N, n, area);
        st != 0) {
        return MapModelClassStatus(st);
    }
    if (e.settings.presenceFilterEnable != 0) {
        // When folded, the dialogue is in w[1] and w[2]. The third entry repeats w[2] but is not
        // reached, since n is then at most 2.
        float* filtered[3] = {e.centreFolded != 0 ? w[1] : w[0], e.centreFolded != 0 ? w[2] : w[1], w[2]};
        Presence(e.presence, filtered, n);
    }
    if (e.activeMask != 6) {
        if (e.modelChannels == 2) {
            FillBuffer(w[0], 0, kBufferBytes);
            // Dialogue and background each have their own extractor, so the history of one does
            // not leak into the other. The centre then takes centreOutGain, and the sides 1.5849,
            // about +4 dB.
            CentreExtractorProcess(e.extractors[0], w[0], w[1], w[2], N, area);
            FillBuffer(fb[0], 0, kBufferBytes);
            CentreExtractorProcess(e.extractors[1], fb[0], fb[1], fb[2], N, area);
            VectorScaleInPlace(w[0], e.centreOutGain, N);
            VectorScaleInPlace(fb[0], e.centreOutGain, N);
            for (int c = 1; c < 3; ++c) {
                VectorScaleInPlace(w[c], 1.5849f, N);
                VectorScaleInPlace(fb[c], 1.5849f, N);
            }
        }
        // Channels from the fourth on skip the network and go delayed into the output, where the
        // remix picks them up as background.
        for (std::int32_t c = 3; c < channels; ++c) DelayLineProcess(&e.delays[c], fb[c], output[c], N);
    }
    const float* bg[kEnhancerMaxChannels];
    for (std::int32_t c = 0; c < channels; ++c) bg[c] = c < 3 ? fb[c] : output[c];
    DialogueRemixProcess(&e.remix[0], w, bg, output, front, channels, N);
    // The remix leaves its result in output; dialogue is then added to the front channels only.
    for (std::int32_t c = 0; c < front; ++c) VectorAdd(w[c], output[c], output[c], N);
    for (std::int32_t c = 0; c < channels; ++c) {
        float* o = output[c];
        // The sum can exceed full scale: 0.8 plus 0.5 gives 1.3 and is cut to 1.0. The bypass and
        // disabled paths return earlier and are not limited.
        for (std::int32_t i = 0; i < N; ++i) o[i] = std::clamp(o[i], -1.0f, 1.0f);
    }
    return Ok;
}
