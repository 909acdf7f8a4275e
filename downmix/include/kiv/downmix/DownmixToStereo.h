// Folds a six- or eight-channel block into its first two channels, in place,
// and silences the others. No state; safe on the audio thread.
#pragma once

#include <cstdint>

// Layout index of a block, from its channel count.
enum : std::int32_t {
    KivDownmixLayoutMono = 0,
    KivDownmixLayoutStereo = 1,
    KivDownmixLayoutSix = 2,
    KivDownmixLayoutEight = 3,
    KivDownmixLayoutOther = 4,
};

// Side weight and normalisations of the fold.
inline constexpr float KivDownmixSideWeight = 0.707f;
inline constexpr float KivDownmixSixGain = 0.7071602f;
inline constexpr float KivDownmixEightGain = 0.63251287f;

// True when done (stereo: untouched; six or eight channels: folded, or
// nothing when frames <= 0); false for null channels or any other layout.
// The buffers must hold `frames` samples and number 6 or 8.
bool DownmixToStereoInPlace(float* const* channels, std::int32_t layout, std::int32_t frames) noexcept;
