// The codec vendor's effect-setting object, a COM server outside the system,
// as its callers see it: CLSID_ApoEffectSetting on IID_IApoEffectSetting.
// The stand-in server (kiv-apo-effect-setting-server.so) writes one line per
// call to <root>/ApoEffectSetting/calls.log (EffectSettingCallLog below).
#pragma once

#include <filesystem>

#include "kiv/platform/Unknown.h"

inline constexpr CLSID CLSID_ApoEffectSetting = Kiv::Platform::MakeGuid("56762310-50FB-4DD6-85A9-5670E6F6C348");
inline constexpr IID IID_IApoEffectSetting = Kiv::Platform::MakeGuid("6449124C-B8FA-478E-8B3B-A31FBAF6341C");

struct IApoEffectSetting : IUnknown {
    // Slots 3 to 6 belong to the server; callers of the system do not use them.
    STDMETHOD(ReservedSlot3)() = 0;
    STDMETHOD(ReservedSlot4)() = 0;
    STDMETHOD(ReservedSlot5)() = 0;
    STDMETHOD(ReservedSlot6)() = 0;
    // [any thread] Sets `count` conditions of the endpoint, each a 4-byte value.
    STDMETHOD(SetCondition)(const WCHAR* endpointId, UINT32 count, const GUID* conditionIds,
                            const std::int32_t* values) = 0;

protected:
    ~IApoEffectSetting() = default;
};

namespace Kiv::Platform {
// Lines "SetCondition <endpoint id> <condition {GUID}> <value> <server path>".
inline std::filesystem::path EffectSettingCallLog(const std::filesystem::path& systemRoot) {
    return systemRoot / "ApoEffectSetting" / "calls.log";
}
}  // namespace Kiv::Platform
