// The treble enhancement module: one 5 kHz high-shelf section per channel of
// a stereo stream, with the enable cross-fade. A new compiled record glides
// in and keeps the filter state.
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/shelf-enhancement/ShelfEnhancementModule.h"

inline constexpr GUID KivTrebleEnhancementUuid = Kiv::Platform::MakeGuid("C26F1452-E475-4015-B0B0-24FA6A90D2AD");
inline constexpr std::uint32_t KivTrebleEnhancementImageVersion = KivShelfEnhancement::ImageVersion;

// crossFadeSmoothing 0..100 ms, level -60..60 dB.
using KivTrebleEnhancementParameters = KivShelfEnhancementParameters;
using KivTrebleEnhancementCompiledParameters = KivShelfEnhancementCompiledParameters;

// Six rates, output rate = input rate (-1003001), frames equal (-1003002),
// 2 input channels (-1003003), 2 output channels (-1003004).
KIV_SHELF_ENHANCEMENT_VERBS(kivTrebleEnhancement);
