// Kernel-streaming property calls as the system makes them: IKsControl, which
// an endpoint or a topology device hands out through IMMDevice::Activate.
// A property get with no buffer (or one too small) answers
// HRESULT_FROM_WIN32(ERROR_MORE_DATA) with the size it needs in *bytesReturned.
// The requests a device's driver serves reach the simulated DSP that the
// device's topology names (DeviceTopology.h); without one they fail.
#pragma once

#include "kiv/platform/Unknown.h"

struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;

inline constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

inline constexpr IID IID_IKsControl = Kiv::Platform::MakeGuid("28F54685-06FD-11D2-B27A-00A0C9223196");

// HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND): the driver has no such property.
inline constexpr HRESULT E_KS_SET_NOT_FOUND = MakeHResult(0x80070492u);
// HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED): the driver's DSP is gone.
inline constexpr HRESULT E_KS_DEVICE_NOT_CONNECTED = MakeHResult(0x8007048Fu);

struct IKsControl : IUnknown {
    // [any thread] property: propertyLength bytes starting with a KSPROPERTY;
    // propertyData: dataLength bytes, read for a set, written for a get;
    // *bytesReturned: bytes written (a get), or the size needed.
    STDMETHOD(KsProperty)(PKSPROPERTY property, ULONG propertyLength, void* propertyData, ULONG dataLength,
                          ULONG* bytesReturned) = 0;
    // [any thread] Not served by the stand-in drivers: E_NOTIMPL.
    STDMETHOD(KsMethod)(void* method, ULONG methodLength, void* methodData, ULONG dataLength,
                        ULONG* bytesReturned) = 0;
    STDMETHOD(KsEvent)(void* event, ULONG eventLength, void* eventData, ULONG dataLength, ULONG* bytesReturned) = 0;

protected:
    ~IKsControl() = default;
};
