#include "KivDeviceWrappers.h"

#include <cstring>
#include <new>

namespace {

DWORD StorageAccess(std::uint32_t access) {
    switch (access) {
        case 1: return STGM_WRITE;
        case 2: return STGM_READWRITE;
        default: return STGM_READ;
    }
}

DWORD ClassContext(std::uint32_t context) {
    switch (context) {
        case 0: return CLSCTX_INPROC_SERVER;
        case 1: return CLSCTX_INPROC_HANDLER;
        case 2: return CLSCTX_LOCAL_SERVER;
        case 3: return CLSCTX_REMOTE_SERVER;
        default: return CLSCTX_ALL;
    }
}

// A store opened by a call, wrapped with its reference taken over.
std::unique_ptr<IKivPropertyStore> TakeStore(HRESULT hr, IPropertyStore* store) {
    if (FAILED(hr) || store == nullptr) return nullptr;
    auto wrapper = CreateKivPropertyStore(store);  // adds its own reference
    store->Release();
    return wrapper;
}

class KivAudioSystemEffectsPropertyStore final : public IKivAudioSystemEffectsPropertyStore {
public:
    ~KivAudioSystemEffectsPropertyStore() override {
        if (m_store) m_store->Release();
    }
    std::unique_ptr<IKivPropertyStore> OpenUserPropertyStore(std::uint32_t access) override {
        if (m_store == nullptr) return nullptr;
        IPropertyStore* store = nullptr;
        const HRESULT hr = m_store->OpenUserPropertyStore(StorageAccess(access), &store);
        return TakeStore(hr, store);
    }
    IID GetIid() override { return IID_IAudioSystemEffectsPropertyStore; }
    void** ReceivingSlot() override { return m_store ? nullptr : reinterpret_cast<void**>(&m_store); }

private:
    IAudioSystemEffectsPropertyStore* m_store = nullptr;
};

class KivMMDevice final : public IKivMMDevice {
public:
    explicit KivMMDevice(IMMDevice* device) : m_device(device) { m_device->AddRef(); }
    ~KivMMDevice() override { m_device->Release(); }
    std::unique_ptr<IKivPropertyStore> OpenPropertyStore(std::uint32_t access) override {
        IPropertyStore* store = nullptr;
        const HRESULT hr = m_device->OpenPropertyStore(StorageAccess(access), &store);
        return TakeStore(hr, store);
    }
    bool Activate(IKivAudioSystemEffectsPropertyStore* target, IKivPropertyVariant* parameters,
                  std::uint32_t context) override {
        if (target == nullptr || parameters == nullptr) return false;
        void** slot = target->ReceivingSlot();
        if (slot == nullptr) return false;
        return SUCCEEDED(m_device->Activate(target->GetIid(), ClassContext(context), parameters->Get(), slot));
    }
    std::u16string GetId() override {
        LPWSTR id = nullptr;
        if (FAILED(m_device->GetId(&id)) || id == nullptr) return {};
        std::u16string text(id);
        CoTaskMemFree(id);
        return text;
    }
    IMMDevice* Device() override { return m_device; }

private:
    IMMDevice* m_device;
};

class KivMMDeviceCollection final : public IKivMMDeviceCollection {
public:
    explicit KivMMDeviceCollection(IMMDeviceCollection* collection) : m_collection(collection) {
        if (m_collection) m_collection->AddRef();
    }
    ~KivMMDeviceCollection() override {
        if (m_collection) m_collection->Release();
    }
    std::uint32_t GetCount() override {
        UINT count = 0;
        if (m_collection == nullptr || FAILED(m_collection->GetCount(&count))) return 0;
        return count;
    }
    std::unique_ptr<IKivMMDevice> Item(std::uint32_t index) override {
        if (m_collection == nullptr) return nullptr;
        IMMDevice* device = nullptr;
        if (FAILED(m_collection->Item(index, &device)) || device == nullptr) return nullptr;
        auto wrapper = CreateKivMMDevice(device);  // adds its own reference
        device->Release();
        return wrapper;
    }
    std::unique_ptr<IKivMMDevice> GetLastDevice() override {
        const std::uint32_t count = GetCount();
        return count == 0 ? nullptr : Item(count - 1);
    }
    bool IsEmpty() const override { return m_collection == nullptr; }

private:
    IMMDeviceCollection* m_collection;
};

class KivMMDeviceEnumerator final : public IKivMMDeviceEnumerator {
public:
    ~KivMMDeviceEnumerator() override { Reset(); }
    bool Create() override {
        Reset();
        IMMDeviceEnumerator* enumerator = nullptr;
        if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                    reinterpret_cast<void**>(&enumerator))) ||
            enumerator == nullptr)
            return false;
        m_enumerator = enumerator;
        return true;
    }
    std::unique_ptr<IKivMMDeviceCollection> EnumAudioEndpoints() override {
        if (m_enumerator == nullptr) return nullptr;
        IMMDeviceCollection* collection = nullptr;
        if (FAILED(m_enumerator->EnumAudioEndpoints(eRender, DEVICE_STATEMASK_ALL, &collection)) ||
            collection == nullptr)
            return nullptr;
        auto wrapper = CreateKivMMDeviceCollection(collection);
        collection->Release();
        return wrapper;
    }

private:
    void Reset() {
        if (m_enumerator) m_enumerator->Release();
        m_enumerator = nullptr;
    }
    IMMDeviceEnumerator* m_enumerator = nullptr;
};

class KivApoNotificationDescriptor final : public IKivApoNotificationDescriptor {
public:
    ~KivApoNotificationDescriptor() override { Free(); }
    bool Allocate(std::uint32_t count) override {
        Free();
        const std::size_t bytes = std::size_t{count} * sizeof(APO_NOTIFICATION_DESCRIPTOR);
        auto* array = static_cast<APO_NOTIFICATION_DESCRIPTOR*>(CoTaskMemAlloc(bytes));
        if (array == nullptr) return false;
        std::memset(static_cast<void*>(array), 0, bytes);
        m_descriptors = array;
        m_count = count;
        return true;
    }
    bool SetSystemEffectsPropertyChange(IKivMMDevice* device, const GUID& context, std::uint32_t index) override {
        APO_NOTIFICATION_DESCRIPTOR* element = Set(APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE, device, index);
        if (element) element->audioSystemEffectsPropertyChange.propertyStoreContext = context;
        return element != nullptr;
    }
    bool SetEndpointPropertyChange(IKivMMDevice* device, std::uint32_t index) override {
        return Set(APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE, device, index) != nullptr;
    }
    bool SetEndpointVolume(IKivMMDevice* device, std::uint32_t index) override {
        return Set(APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME, device, index) != nullptr;
    }

private:
    // Every type names its device in the union's first member.
    static IMMDevice*& DeviceOf(APO_NOTIFICATION_DESCRIPTOR& element) { return element.audioEndpointVolume.device; }
    static void ReleaseDevice(APO_NOTIFICATION_DESCRIPTOR& element) {
        const bool named = element.type == APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME ||
                           element.type == APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE ||
                           element.type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE;
        if (named && DeviceOf(element) != nullptr) DeviceOf(element)->Release();
    }
    APO_NOTIFICATION_DESCRIPTOR* Set(APO_NOTIFICATION_TYPE type, IKivMMDevice* device, std::uint32_t index) {
        if (m_descriptors == nullptr || index >= m_count || device == nullptr || device->Device() == nullptr)
            return nullptr;
        APO_NOTIFICATION_DESCRIPTOR& element = m_descriptors[index];
        ReleaseDevice(element);
        std::memset(static_cast<void*>(&element), 0, sizeof(element));
        element.type = type;
        DeviceOf(element) = device->Device();
        DeviceOf(element)->AddRef();
        return &element;
    }
    // An array that was never handed over still holds its device references.
    void Free() {
        if (m_descriptors == nullptr) return;
        for (std::uint32_t i = 0; i < m_count; ++i) ReleaseDevice(m_descriptors[i]);
        CoTaskMemFree(m_descriptors);
        m_descriptors = nullptr;
        m_count = 0;
    }
};

}  // namespace

APO_NOTIFICATION_DESCRIPTOR* IKivApoNotificationDescriptor::Detach(std::uint32_t& count) noexcept {
    APO_NOTIFICATION_DESCRIPTOR* array = m_descriptors;
    count = m_count;
    m_descriptors = nullptr;
    m_count = 0;
    return array;
}

std::unique_ptr<IKivAudioSystemEffectsPropertyStore> CreateKivAudioSystemEffectsPropertyStore() noexcept {
    return std::unique_ptr<IKivAudioSystemEffectsPropertyStore>(new (std::nothrow) KivAudioSystemEffectsPropertyStore());
}
std::unique_ptr<IKivMMDevice> CreateKivMMDevice(IMMDevice* device) noexcept {
    if (device == nullptr) return nullptr;
    return std::unique_ptr<IKivMMDevice>(new (std::nothrow) KivMMDevice(device));
}
std::unique_ptr<IKivMMDeviceCollection> CreateKivMMDeviceCollection(IMMDeviceCollection* collection) noexcept {
    return std::unique_ptr<IKivMMDeviceCollection>(new (std::nothrow) KivMMDeviceCollection(collection));
}
std::unique_ptr<IKivMMDeviceEnumerator> CreateKivMMDeviceEnumerator() noexcept {
    return std::unique_ptr<IKivMMDeviceEnumerator>(new (std::nothrow) KivMMDeviceEnumerator());
}
std::unique_ptr<IKivApoNotificationDescriptor> CreateKivApoNotificationDescriptor() noexcept {
    return std::unique_ptr<IKivApoNotificationDescriptor>(new (std::nothrow) KivApoNotificationDescriptor());
}
