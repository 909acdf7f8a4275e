// Audio endpoint devices as the system calls them: the device enumerator
// (created with CoCreateInstance(CLSID_MMDeviceEnumerator)), device
// collections, the device with its endpoint interface, endpoint notifications,
// and the system-effects property store activated on a device with a store
// class id; and the device topology and kernel-streaming control of endpoints
// and adapter filters (DeviceTopology.h). Endpoints are listed under the
// system root (Endpoints.h).
#pragma once

#include "kiv/platform/Com.h"
#include "kiv/platform/PropertyStore.h"

inline constexpr CLSID CLSID_MMDeviceEnumerator = Kiv::Platform::MakeGuid("BCDE0395-E52F-467C-8E3D-C4579291692E");
inline constexpr IID IID_IMMDeviceEnumerator = Kiv::Platform::MakeGuid("A95664D2-9614-4F35-A746-DE8DB63617E6");
inline constexpr IID IID_IMMDevice = Kiv::Platform::MakeGuid("D666063F-1587-4E43-81F1-B948E807363F");
inline constexpr IID IID_IMMDeviceCollection = Kiv::Platform::MakeGuid("0BD7A1BE-7A1A-44DB-8397-CC5392387B5E");
inline constexpr IID IID_IMMEndpoint = Kiv::Platform::MakeGuid("1BE09788-6894-4089-8586-9A2A6C265AC5");
inline constexpr IID IID_IMMNotificationClient = Kiv::Platform::MakeGuid("7991EEC9-7E89-4D85-8390-6C703CEC60C0");
inline constexpr IID IID_IAudioSystemEffectsPropertyStore =
    Kiv::Platform::MakeGuid("302AE7F9-D7E0-43E4-971B-1F8293613D2A");

inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
inline constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no such endpoint, no default endpoint,
// or a store class the endpoint does not carry.
inline constexpr HRESULT E_NOTFOUND = MakeHResult(0x80070490u);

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
    // carries that class. IID_IDeviceTopology and IID_IKsControl on a device
    // with a topology (DeviceTopology.h). Other interfaces: E_NOINTERFACE.
    STDMETHOD(Activate)(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams, void** object) = 0;
    // [any thread] The device properties (DeviceProperties.h): STGM_READ,
    // STGM_WRITE or STGM_READWRITE.
    STDMETHOD(OpenPropertyStore)(DWORD stgmAccess, IPropertyStore** store) = 0;
    // [any thread] The endpoint id; *id is allocated with CoTaskMemAlloc and
    // freed by the caller with CoTaskMemFree.
    STDMETHOD(GetId)(LPWSTR* id) = 0;
    // [any thread] DEVICE_STATE_* as listed now.
    STDMETHOD(GetState)(DWORD* state) = 0;

protected:
    ~IMMDevice() = default;
};

// Queried from an IMMDevice.
struct IMMEndpoint : IUnknown {
    // [any thread] eRender or eCapture.
    STDMETHOD(GetDataFlow)(EDataFlow* flow) = 0;

protected:
    ~IMMEndpoint() = default;
};

// The endpoints an enumeration found, fixed when it was made.
struct IMMDeviceCollection : IUnknown {
    // [any thread]
    STDMETHOD(GetCount)(UINT* count) = 0;
    // [any thread] E_INVALIDARG past the end; *device holds a reference the caller releases.
    STDMETHOD(Item)(UINT index, IMMDevice** device) = 0;

protected:
    ~IMMDeviceCollection() = default;
};

// Implemented by the caller. [notification thread] Every method runs on the
// platform's notification thread, never on the thread that registered, and
// must not unregister; none runs after UnregisterEndpointNotificationCallback
// returns.
struct IMMNotificationClient : IUnknown {
    STDMETHOD(OnDeviceStateChanged)(LPCWSTR deviceId, DWORD newState) = 0;
    STDMETHOD(OnDeviceAdded)(LPCWSTR deviceId) = 0;
    STDMETHOD(OnDeviceRemoved)(LPCWSTR deviceId) = 0;
    // deviceId is null when the flow has no default endpoint for the role any more.
    STDMETHOD(OnDefaultDeviceChanged)(EDataFlow flow, ERole role, LPCWSTR deviceId) = 0;
    // A value of the endpoint's device properties was added, changed or removed.
    STDMETHOD(OnPropertyValueChanged)(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

protected:
    ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    // [any thread] The endpoints of the flow (eAll: both) whose state is in
    // the mask, in id order. E_INVALIDARG for another flow or mask bits.
    STDMETHOD(EnumAudioEndpoints)(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) = 0;
    // [any thread] E_NOTFOUND when the flow has no active default endpoint for the role.
    STDMETHOD(GetDefaultAudioEndpoint)(EDataFlow flow, ERole role, IMMDevice** device) = 0;
    // [any thread] E_NOTFOUND for an id that is neither listed nor a device
    // with a topology.
    STDMETHOD(GetDevice)(LPCWSTR endpointId, IMMDevice** device) = 0;
    // [any thread] Reports changes made by any process from now on; the
    // platform holds a reference to the client until it is unregistered.
    // E_INVALIDARG for a client that is already registered.
    STDMETHOD(RegisterEndpointNotificationCallback)(IMMNotificationClient* client) = 0;
    // [any thread but the notification thread] Waits for a running callback
    // to end. E_NOTFOUND for a client that is not registered.
    STDMETHOD(UnregisterEndpointNotificationCallback)(IMMNotificationClient* client) = 0;

protected:
    ~IMMDeviceEnumerator() = default;
};

namespace Kiv::Platform {
// Offers CLSID_MMDeviceEnumerator to CoCreateInstance in every module that
// includes this header; the class is withdrawn when the module unloads.
bool RegisterMMDeviceEnumeratorClass() noexcept;
inline const bool kMMDeviceEnumeratorClassRegistered = RegisterMMDeviceEnumeratorClass();
}  // namespace Kiv::Platform
