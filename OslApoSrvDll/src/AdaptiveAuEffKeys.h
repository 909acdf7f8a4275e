// Endpoint properties the library reads; other components write them.
#pragma once

#include "kiv/platform/Guid.h"
#include "kiv/platform/PropVariant.h"

inline constexpr GUID kAdaptiveAudioEffectFormatId = Kiv::Platform::MakeGuid("913DFF54-0B79-4E96-B3DE-577F235B619B");

// Device property store, VT_UI4: the scenario number of the endpoint.
inline constexpr PROPERTYKEY PKEY_ADAPTIVE_AUDIO_EFFECT_SCENARIO_ID = {kAdaptiveAudioEffectFormatId, 0};
// Device property store, VT_UI4: non-zero when the endpoint supports switching.
inline constexpr PROPERTYKEY PKEY_ADAPTIVE_AUDIO_EFFECT_SUPPORT = {kAdaptiveAudioEffectFormatId, 1};
// Stores of the codec vendor's processing object, VT_BLOB of at least 24
// bytes: the threshold scenario's six noise parameters.
inline constexpr PROPERTYKEY PKEY_ADAPTIVE_AUDIO_EFFECT_NOISE_PARAMS = {kAdaptiveAudioEffectFormatId, 2};
