// The dialog enhancement module: one 450 Hz high-shelf section on the part of
// the signal that carries dialogue (the mono channel, the stereo mid, the
// centre channel), with the enable cross-fade. A new compiled record glides
// in and keeps the filter state.
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/shelf-enhancement/ShelfEnhancementModule.h"

inline constexpr GUID KivDialogEnhancementUuid = Kiv::Platform::MakeGuid("23E45462-42A5-42E1-965B-8499592DFC10");
inline constexpr std::uint32_t KivDialogEnhancementImageVersion = KivShelfEnhancement::ImageVersion;

// crossFadeSmoothing 0..100 ms, level 0..1.
using KivDialogEnhancementParameters = KivShelfEnhancementParameters;
using KivDialogEnhancementCompiledParameters = KivShelfEnhancementCompiledParameters;

// Six rates, output rate = input rate (-1003001), frames equal (-1003002),
// 1..16 input channels (-1003003), 1..16 output channels (-1003004), channel
// counts equal (-1003003).
KIV_SHELF_ENHANCEMENT_VERBS(kivDialogEnhancement);
