// The codec vendor's effect-setting object, a COM server outside this
// library: the switches set one condition on it per endpoint.
#pragma once

#include <string>

#include "AdaptiveAuEffSwitch.h"
#include "HkrComDllHelper.h"
#include "kiv/platform/ApoEffectSetting.h"

// The quiet condition: 1 in quiet surroundings, 0 in noise.
inline constexpr GUID AdaptiveAuEffQuietCondition = Kiv::Platform::MakeGuid("57410E97-AA57-4A4E-BE96-02A095537F02");

// The object from the server that the driver key names for dll hint 0, else
// from ordinary COM registration; *setting holds a reference on success.
HRESULT ObtainApoEffectSetting(HkrComDllHelper& helper, IApoEffectSetting** setting) noexcept;

// Sets the quiet condition; the result is for the caller to trace.
HRESULT SetQuietCondition(IApoEffectSetting* setting, const std::u16string& endpointId, INT32 value) noexcept;
