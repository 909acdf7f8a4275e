/*
 * Implements the COM objects through which callers reach the endpoint listing. The module
 * registers a class factory, the factory creates enumerators, and these hand out collections and
 * devices. Devices and collections hold ids only: state, flow and store classes are looked up in
 * the listing at each call, so a device object can outlive its endpoint and then answers
 * E_NOTFOUND. Property stores are opened by an identity made of endpoint id, store kind and class
 * id. Notification requests go to the notifier that the whole process shares.
 */
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "EndpointNotifier.h"
#include "kiv/platform/DeviceTopology.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/KernelStreaming.h"
#include "kiv/platform/MMDevice.h"
#include "kiv/platform/SimpleComObject.h"

namespace Kiv::Platform {
namespace {

// QueryInterface for one interface besides IUnknown.
template <typename Interface>
class ComObject : public SimpleComObject<Interface> {
public:
    // The iid must be that of Interface, because QueryInterface hands out an Interface pointer
    // when it matches.
    explicit ComObject(const IID& iid) : m_iid(iid) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
        // QueryOne belongs to a base that depends on the template parameter, so "this->" and
        // "template" are needed for it to parse.
        return this->template QueryOne<Interface>(iid, m_iid, object);
    }

private:
    const IID m_iid;
};

// Opens nothing when it is created; each OpenUserPropertyStore call opens the store afresh with
// the access asked for.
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

// One object with two interfaces, whose identity is just the id. It also stands for adapter
// filters, which have no listing: for those GetState and GetDataFlow return E_NOTFOUND.
class Device final : public SimpleComObject<IMMDevice, IMMEndpoint> {
public:
    explicit Device(std::u16string id) : m_id(std::move(id)) {}

    // With two interface bases there are two IUnknown parts. IID_IUnknown is answered through
    // IMMDevice each time, because COM compares that pointer to tell whether two interfaces belong
    // to one object.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMMDevice) {
            *object = static_cast<IMMDevice*>(this);
        } else if (iid == IID_IMMEndpoint) {
            *object = static_cast<IMMEndpoint*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    HRESULT Activate(REFIID iid, DWORD clsContext, PROPVARIANT* activationParams, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Handled before the checks on context and activation value, which apply only to the
        // effects store, and before the listing lookup, which an adapter filter would fail.
        if (iid == IID_IDeviceTopology || iid == IID_IKsControl) return ActivateTopologyInterface(m_id, iid, object);
        if (iid != IID_IAudioSystemEffectsPropertyStore) return E_NOINTERFACE;
        if ((clsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
        if (activationParams == nullptr || activationParams->vt != VT_CLSID || activationParams->puuid == nullptr)
            return E_INVALIDARG;
        const auto endpoint = FindEndpoint(m_id);
        if (!endpoint) return E_NOTFOUND;
        const GUID classId = *activationParams->puuid;
        bool carried = false;
        // The class must be named by a store-class line of the listing as it is now, not as it was
        // when the device was obtained.
        for (const auto& c : endpoint->storeClassIds) carried |= c == classId;
        if (!carried) return E_NOTFOUND;
        // The reference the object is created with passes to the caller, so there is no AddRef
        // here.
        auto* store = new (std::nothrow) EffectsPropertyStore(m_id, classId);
        if (store == nullptr) return E_OUTOFMEMORY;
        *object = static_cast<IAudioSystemEffectsPropertyStore*>(store);
        return S_OK;
    }

    HRESULT OpenPropertyStore(DWORD stgmAccess, IPropertyStore** store) override {
        // The same identity that the notifier watches, so a change made through this store can
        // reach clients as OnPropertyValueChanged.
        return Kiv::Platform::OpenPropertyStore({m_id, StoreKind::Device, GUID_NULL}, stgmAccess, store);
    }

    HRESULT GetId(LPWSTR* id) override {
        if (id == nullptr) return E_POINTER;
        *id = static_cast<LPWSTR>(CoTaskMemAlloc((m_id.size() + 1) * sizeof(WCHAR)));
        if (*id == nullptr) return E_OUTOFMEMORY;
        std::copy(m_id.begin(), m_id.end(), *id);
        (*id)[m_id.size()] = 0;
        return S_OK;
    }

    HRESULT GetState(DWORD* state) override {
        if (state == nullptr) return E_POINTER;
        const auto endpoint = FindEndpoint(m_id);
        if (!endpoint) return E_NOTFOUND;
        *state = endpoint->state;
        return S_OK;
    }

    HRESULT GetDataFlow(EDataFlow* flow) override {
        if (flow == nullptr) return E_POINTER;
        const auto endpoint = FindEndpoint(m_id);
        if (!endpoint) return E_NOTFOUND;
        *flow = endpoint->flow;
        return S_OK;
    }

private:
    // Private, so that a device cannot live on the stack or be deleted directly; it goes away
    // through its reference count.
    ~Device() override = default;
    const std::u16string m_id;
};

// Keeps the ids found by the enumeration. Item makes a new Device at each call, even for an
// endpoint removed since.
class DeviceCollection final : public ComObject<IMMDeviceCollection> {
public:
    explicit DeviceCollection(std::vector<std::u16string> ids)
        : ComObject(IID_IMMDeviceCollection), m_ids(std::move(ids)) {}
    HRESULT GetCount(UINT* count) override { return CollectionCount(count, m_ids.size()); }
    HRESULT Item(UINT index, IMMDevice** device) override {
        // Must come before m_ids is indexed, as operator[] does no range check.
        if (const HRESULT hr = CollectionItemCheck(device, index, m_ids.size()); hr != S_OK) return hr;
        *device = new (std::nothrow) Device(m_ids[index]);
        return *device == nullptr ? E_OUTOFMEMORY : S_OK;
    }

private:
    const std::vector<std::u16string> m_ids;
};

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    DeviceEnumerator() : ComObject(IID_IMMDeviceEnumerator) {}

    HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
        if (devices == nullptr) return E_POINTER;
        *devices = nullptr;
        // Bits outside the mask are refused, so 0x10 gives E_INVALIDARG. A mask of 0 is accepted
        // and yields an empty collection.
        if ((flow != eRender && flow != eCapture && flow != eAll) || (stateMask & ~DEVICE_STATEMASK_ALL) != 0)
            return E_INVALIDARG;
        try {
            std::vector<std::u16string> ids;
            // An endpoint stays if its state shares a bit with the mask: with 0x9 (active or
            // unplugged), state 8 is kept as 8 & 9 = 8, and state 2 is dropped as 2 & 9 = 0.
            for (const auto& endpoint : ListEndpoints())
                if ((flow == eAll || endpoint.flow == flow) && (endpoint.state & stateMask) != 0)
                    ids.push_back(endpoint.id);
            *devices = new DeviceCollection(std::move(ids));
            // Building the list and the plain new above may both throw std::bad_alloc, which must
            // not leave a COM method.
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
        if (device == nullptr) return E_POINTER;
        *device = nullptr;
        // eAll is an invalid argument here, unlike in EnumAudioEndpoints.
        if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
        const std::u16string id = GetDefaultEndpoint(flow, role);
        const auto endpoint = id.empty() ? std::nullopt : FindEndpoint(id);
        // The defaults file may name an endpoint that has since been removed, unplugged or listed
        // with another flow, so the entry is checked against the listing. No other endpoint is
        // tried in its place: a default in state 8 gives E_NOTFOUND.
        if (!endpoint || endpoint->flow != flow || endpoint->state != DEVICE_STATE_ACTIVE) return E_NOTFOUND;
        *device = new (std::nothrow) Device(id);
        return *device == nullptr ? E_OUTOFMEMORY : S_OK;
    }

    HRESULT GetDevice(LPCWSTR endpointId, IMMDevice** device) override {
        if (device == nullptr || endpointId == nullptr) return E_POINTER;
        *device = nullptr;
        // Adapter filters are devices too, reached from an endpoint's topology.
        if (!FindEndpoint(endpointId) && !FindTopologyFilter(endpointId)) return E_NOTFOUND;
        *device = new (std::nothrow) Device(endpointId);
        return *device == nullptr ? E_OUTOFMEMORY : S_OK;
    }

    // The registration belongs to the process and not to this enumerator. It outlasts the
    // enumerator and can be ended through another one.
    HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return EndpointNotifier::Register(client);
    }
    HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        return EndpointNotifier::Unregister(client);
    }
};

// The class object of CLSID_MMDeviceEnumerator; static, so its count is nominal.
class EnumeratorFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Aggregation is refused, as the enumerator does not forward IUnknown calls to an outer
        // object.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* enumerator = new (std::nothrow) DeviceEnumerator();
        if (enumerator == nullptr) return E_OUTOFMEMORY;
        // QueryInterface takes the caller's reference and the Release below drops the one from
        // creation. If the interface is not supported, that Release destroys the object.
        const HRESULT hr = enumerator->QueryInterface(iid, object);
        enumerator->Release();
        return hr;
    }
    // There is nothing to count, since the factory lives until the module unloads.
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// Ties the registration to the factory's lifetime. The members are built before the constructor
// body registers the factory, and the destructor body revokes it before they are destroyed, so COM
// is not left with a pointer to a dead factory.
struct EnumeratorClassRegistration {
    EnumeratorFactory factory;
    // Stays 0 if no registration was made; the destructor and RegisterMMDeviceEnumeratorClass both
    // go by that.
    DWORD cookie = 0;
    EnumeratorClassRegistration() {
        CoRegisterClassObject(CLSID_MMDeviceEnumerator, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    }
    ~EnumeratorClassRegistration() {
        if (cookie != 0) CoRevokeClassObject(cookie);
    }
};

}  // namespace

bool RegisterMMDeviceEnumeratorClass() noexcept {
    // A function-local static is built once, on the first call, even with several threads calling.
    // Later calls only report the outcome of that registration.
    static EnumeratorClassRegistration registration;
    return registration.cookie != 0;
}

}  // namespace Kiv::Platform
