/*
 * Opens an endpoint's user property store for one class id by going from the device enumerator to
 * the device and its effects store, and returns the first failing HRESULT on the way.
 */
#include "kiv/device-manager/PropertyStoreAccess.h"

#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/platform/MMDevice.h"
#include "kiv/platform/Utf16.h"

namespace {

// Releases a COM reference at the end of the scope.
template <typename T>
struct Releaser {
    T* p = nullptr;
    ~Releaser() {
        if (p != nullptr) p->Release();
    }
    void** Out() { return reinterpret_cast<void**>(&p); }
};

}  // namespace

HRESULT GetPropertyStoreForClsid(const std::string& endpointId, const KivUuid& classId, PropertyStoreRef& store,
                                 DWORD stgmAccess) {
    // Emptied first, so that after a failure the caller does not hold a store from an earlier
    // call.
    store.Reset();
    const std::u16string id = Kiv::Platform::Utf8ToUtf16(endpointId);

    Releaser<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, enumerator.Out());
    if (FAILED(hr)) return hr;
    Releaser<IMMDevice> device;
    hr = enumerator.p->GetDevice(id.c_str(), &device.p);
    if (FAILED(hr)) return hr;
    PROPVARIANT activation;
    hr = InitPropVariantFromCLSID(KivUuidToGuid(classId), &activation);
    if (FAILED(hr)) return hr;
    Releaser<IAudioSystemEffectsPropertyStore> effects;
    hr = device.p->Activate(IID_IAudioSystemEffectsPropertyStore, CLSCTX_INPROC_SERVER, &activation, effects.Out());
    // Cleared before the result is checked, because the CLSID held by the variant must be freed
    // whether or not Activate succeeded.
    PropVariantClear(&activation);
    if (FAILED(hr)) return hr;
    IPropertyStore* opened = nullptr;
    hr = effects.p->OpenUserPropertyStore(stgmAccess, &opened);
    if (FAILED(hr)) return hr;
    // Assigned only after every step has succeeded.
    store = PropertyStoreRef(opened);
    return hr;
}
