#include <atomic>
#include <new>
#include <string>

#include "kiv/platform/Endpoints.h"
#include "kiv/platform/MMDevice.h"

namespace Kiv::Platform {
namespace {

// Reference counting and QueryInterface for one interface besides IUnknown.
template <typename Interface>
class ComObject : public Interface {
public:
    explicit ComObject(const IID& iid) : m_iid(iid) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == m_iid) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG left = m_refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~ComObject() = default;

private:
    std::atomic<ULONG> m_refs{1};
    const IID m_iid;
};

class EffectsPropertyStore final : public ComObject<IAudioSystemEffectsPropertyStore> {
public:
    EffectsPropertyStore(std::u16string endpointId, const GUID& classId)
        : ComObject(IID_IAudioSystemEffectsPropertyStore), m_id{std::move(endpointId), StoreKind::Effects, classId} {}
    HRESULT OpenUserPropertyStore(DWORD stgmAccess, IPropertyStore** store) override {
        return OpenPropertyStore(m_id, stgmAccess, store);
    }

private:
    const PropertyStoreId m_id;
};

class Device final : public ComObject<IMMDevice> {
public:
    explicit Device(std::u16string id) : ComObject(IID_IMMDevice), m_id(std::move(id)) {}

    HRESULT Activate(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IAudioSystemEffectsPropertyStore) return E_NOINTERFACE;
        if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        if (activationParams == nullptr || activationParams->vt != VT_CLSID || activationParams->puuid == nullptr)
            return E_INVALIDARG;
        const auto endpoint = FindEndpoint(m_id);
        if (!endpoint) return E_NOTFOUND;
        const GUID classId = *activationParams->puuid;
        bool carried = false;
        for (const auto& c : endpoint->storeClassIds) carried |= c == classId;
        if (!carried) return E_NOTFOUND;
        auto* store = new (std::nothrow) EffectsPropertyStore(m_id, classId);
        if (store == nullptr) return E_OUTOFMEMORY;
        *object = static_cast<IAudioSystemEffectsPropertyStore*>(store);
        return S_OK;
    }

    HRESULT OpenPropertyStore(DWORD stgmAccess, IPropertyStore** store) override {
        return Kiv::Platform::OpenPropertyStore({m_id, StoreKind::Device, GUID_NULL}, stgmAccess, store);
    }

    HRESULT GetState(DWORD* state) override {
        if (state == nullptr) return E_POINTER;
        const auto endpoint = FindEndpoint(m_id);
        if (!endpoint) return E_NOTFOUND;
        *state = endpoint->state;
        return S_OK;
    }

private:
    const std::u16string m_id;
};

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    DeviceEnumerator() : ComObject(IID_IMMDeviceEnumerator) {}
    HRESULT GetDevice(LPCWSTR endpointId, IMMDevice** device) override {
        if (device == nullptr || endpointId == nullptr) return E_POINTER;
        *device = nullptr;
        if (!FindEndpoint(endpointId)) return E_NOTFOUND;
        auto* created = new (std::nothrow) Device(endpointId);
        if (created == nullptr) return E_OUTOFMEMORY;
        *device = created;
        return S_OK;
    }
};

}  // namespace
}  // namespace Kiv::Platform

HRESULT CreateMMDeviceEnumerator(DWORD clsContext, REFIID iid, void** object) noexcept {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if ((clsContext & CLSCTX_ALL) == 0) return REGDB_E_CLASSNOTREG;
    auto* enumerator = new (std::nothrow) Kiv::Platform::DeviceEnumerator();
    if (enumerator == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = enumerator->QueryInterface(iid, object);
    enumerator->Release();
    return hr;
}
