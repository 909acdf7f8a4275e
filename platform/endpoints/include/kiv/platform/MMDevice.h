// Audio endpoint devices as the system calls them: the device enumerator, the
// device, and the system-effects property store activated on a device with a
// store class id. Endpoints are listed under the system root (Endpoints.h).
#pragma once

#include "kiv/platform/Com.h"
#include "kiv/platform/PropertyStore.h"

inline constexpr CLSID CLSID_MMDeviceEnumerator = Kiv::Platform::MakeGuid("BCDE0395-E52F-467C-8E3D-C4579291692E");
inline constexpr IID IID_IMMDeviceEnumerator = Kiv::Platform::MakeGuid("A95664D2-9614-4F35-A746-DE8DB63617E6");
inline constexpr IID IID_IMMDevice = Kiv::Platform::MakeGuid("D666063F-1587-4E43-81F1-B948E807363F");
inline constexpr IID IID_IAudioSystemEffectsPropertyStore =
    Kiv::Platform::MakeGuid("302AE7F9-D7E0-43E4-971B-1F8293613D2A");

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no such endpoint, or a store class the
// endpoint does not carry.
inline constexpr HRESULT E_NOTFOUND = MakeHResult(0x80070490u);

inline constexpr PROPERTYKEY PKEY_AudioEndpoint_GUID = {
    Kiv::Platform::MakeGuid("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E"), 4};

struct IAudioSystemEffectsPropertyStore : IUnknown {
    // [any thread] The user store of this class on this endpoint, opened with
    // STGM_READ or STGM_READWRITE; *store holds a reference the caller releases.
    STDMETHOD(OpenUserPropertyStore)(DWORD stgmAccess, IPropertyStore** store) = 0;

protected:
    ~IAudioSystemEffectsPropertyStore() = default;
};

struct IMMDevice : IUnknown {
    // [any thread] IID_IAudioSystemEffectsPropertyStore with a VT_CLSID
    // activation value naming the store class: E_NOTFOUND unless the endpoint
    // carries that class. Other interfaces: E_NOINTERFACE.
    STDMETHOD(Activate)(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams, void** object) = 0;
    // [any thread] The device properties, STGM_READ or STGM_READWRITE.
    STDMETHOD(OpenPropertyStore)(DWORD stgmAccess, IPropertyStore** store) = 0;
    // [any thread] DEVICE_STATE_* as listed now.
    STDMETHOD(GetState)(DWORD* state) = 0;

protected:
    ~IMMDevice() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    // [any thread] E_NOTFOUND for an id that is not listed.
    STDMETHOD(GetDevice)(LPCWSTR endpointId, IMMDevice** device) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

// What CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, clsContext, iid,
// object) gives on this platform.
HRESULT CreateMMDeviceEnumerator(DWORD clsContext, REFIID iid, void** object) noexcept;
