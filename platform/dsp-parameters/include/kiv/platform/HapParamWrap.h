// The audio DSP's parameter object, a COM server outside the system, as its
// callers see it: CLSID_HapParamWrap on IID_IHapParamWrap, with the extension
// IID_IHapParamWrapExt3. The stand-in server (kiv-hap-param-wrap-server.so)
// answers from <root>/HapParamWrap/state.txt (HapParamWrapState below) and
// writes one line per call it takes to <root>/HapParamWrap/calls.log.
#pragma once

#include <cstdint>
#include <filesystem>

#include "kiv/platform/Unknown.h"

struct IMMDevice;

inline constexpr CLSID CLSID_HapParamWrap = Kiv::Platform::MakeGuid("103B144A-AC25-4160-A710-6C50AB7FDFBD");
inline constexpr IID IID_IHapParamWrap = Kiv::Platform::MakeGuid("21FE45F8-CD1D-458F-9972-3DCB2DD0C162");
inline constexpr IID IID_IHapParamWrapExt3 = Kiv::Platform::MakeGuid("E3876B2A-166D-4BA3-A7AE-FD4D2841F4C7");

struct IHapParamWrap : IUnknown {
    // Slots 3 to 6 belong to the server; callers of the system do not use them.
    STDMETHOD(ReservedSlot3)() = 0;
    STDMETHOD(ReservedSlot4)() = 0;
    STDMETHOD(ReservedSlot5)() = 0;
    STDMETHOD(ReservedSlot6)() = 0;
    // [any thread] Binds the object to the endpoint and the device carrying its software IO connector.
    STDMETHOD(Initialize)(const WCHAR* endpointId, IMMDevice* device, const GUID* context, const GUID* module,
                          std::int32_t flags) = 0;
    // [any thread] *status non-zero when the DSP module is ready.
    STDMETHOD(GetModuleStatus)(std::int32_t* status, std::int32_t reserved) = 0;
    STDMETHOD(SetParameter)(std::uint32_t id, std::int32_t reserved, std::uint32_t size, const void* data) = 0;

protected:
    ~IHapParamWrap() = default;
};

struct IHapParamWrapExt3 : IUnknown {
    // [any thread] *size: the buffer's size in, the data's size out.
    STDMETHOD(GetParameterEx)(std::uint32_t id, std::uint32_t* size, void* buffer) = 0;

protected:
    ~IHapParamWrapExt3() = default;
};

namespace Kiv::Platform {
// "ready <0|1>" and "noise <raw> <noise dB> <speech>" lines; missing: not ready, no data.
inline std::filesystem::path HapParamWrapState(const std::filesystem::path& systemRoot) {
    return systemRoot / "HapParamWrap" / "state.txt";
}
// Lines "Initialize <endpoint id> <device id>" and "SetParameter <id> <i32 value>".
inline std::filesystem::path HapParamWrapCallLog(const std::filesystem::path& systemRoot) {
    return systemRoot / "HapParamWrap" / "calls.log";
}
}  // namespace Kiv::Platform
