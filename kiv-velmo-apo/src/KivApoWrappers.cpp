#include "KivApoWrappers.h"

#include "KivDeviceWrappers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kiv/platform/Utf16.h"

HRESULT ToHresult(ApoResultCode code) noexcept {
    switch (code) {
        case ApoResultCode::Ok: return S_OK;
        case ApoResultCode::OkDifferent: return S_FALSE;
        case ApoResultCode::NullPointer: return E_POINTER;
        case ApoResultCode::FormatNotSupported: return APOERR_FORMAT_NOT_SUPPORTED;
        case ApoResultCode::OutOfMemory: return E_OUTOFMEMORY;
        default: return E_FAIL;
    }
}

ProcessingModeIndex ProcessingModeFromGuid(const GUID& mode) noexcept {
    if (mode == AUDIO_SIGNALPROCESSINGMODE_DEFAULT) return kModeDefault;
    if (mode == AUDIO_SIGNALPROCESSINGMODE_RAW) return kModeRaw;
    if (mode == AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS) return kModeCommunications;
    if (mode == AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION) return kModeNotification;
    if (mode == AUDIO_SIGNALPROCESSINGMODE_MEDIA) return kModeMedia;
    if (mode == AUDIO_SIGNALPROCESSINGMODE_MOVIE) return kModeMovie;
    return kModeNone;
}

PROPERTYKEY MakeEndpointPropertyKey(int kind) noexcept {
    constexpr GUID endpoint = Kiv::Platform::MakeGuid("1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E");
    constexpr GUID device = Kiv::Platform::MakeGuid("A8B865DD-2E3D-4094-AD97-E593A70C75D6");
    switch (kind) {
        case 0: return {endpoint, 4};
        case 1: return {endpoint, 5};
        case 2: return {endpoint, 0};
        case 3: return {device, 8};
        default: return {GUID_NULL, 0};
    }
}

namespace {

class KivPropertyVariant final : public IKivPropertyVariant {
public:
    KivPropertyVariant() { PropVariantInit(&m_value); }
    ~KivPropertyVariant() override { PropVariantClear(&m_value); }

    bool SetClsid(const GUID& uuid) override {
        PropVariantClear(&m_value);
        return SUCCEEDED(InitPropVariantFromCLSID(uuid, &m_value));
    }
    bool GetGuidChecked(GUID& uuid) override { return GetGuid(uuid); }
    bool GetGuid(GUID& uuid) override {
        if (m_value.vt != VT_LPWSTR && m_value.vt != VT_CLSID) return false;
        GUID parsed{};
        if (FAILED(PropVariantToGUID(m_value, &parsed))) return false;
        uuid = parsed;
        return true;
    }
    const BYTE* GetBlob(std::uint32_t& count) override {
        if (m_value.vt != (VT_VECTOR | VT_UI1)) return nullptr;
        count = m_value.caub.cElems;
        return m_value.caub.pElems;
    }
    bool GetStateDescriptor(std::uint32_t& sequence, bool& ready) override {
        if (m_value.vt != VT_UI4) return false;
        ready = (m_value.ulVal & 1u) != 0;
        sequence = m_value.ulVal >> 1;
        return true;
    }
    bool IsNonZeroUInt32() override { return m_value.vt == VT_UI4 && m_value.ulVal != 0; }
    bool GetEndpointTypeFromFormFactor(std::uint32_t& endpointType) override {
        if (m_value.vt != VT_UI4 || m_value.ulVal >= 11) return false;
        switch (m_value.ulVal) {
            case 1: endpointType = 2; break;           // speakers
            case 3: case 5: endpointType = 1; break;   // headphones, headset
            default: endpointType = 10;
        }
        return true;
    }
    bool GetUtf8String(std::string& text) override {
        if (m_value.vt != VT_LPWSTR || m_value.pwszVal == nullptr) return false;
        try {
            text = Kiv::Platform::Utf16ToUtf8(m_value.pwszVal);
            return true;
        } catch (...) {
            return false;
        }
    }
    bool GetBool(bool& value) override {
        if (m_value.vt != VT_BOOL) return false;
        value = m_value.boolVal != 0;
        return true;
    }
    bool GetBoolAgain(bool& value) override { return GetBool(value); }
    bool GetUInt32(std::uint32_t& value) override {
        if (m_value.vt != VT_UI4) return false;
        value = m_value.ulVal;
        return true;
    }
    PROPVARIANT* Clear() override {
        PropVariantClear(&m_value);
        return &m_value;
    }
    PROPVARIANT* Get() override { return &m_value; }

private:
    PROPVARIANT m_value;
};

class KivPropertyStore final : public IKivPropertyStore {
public:
    explicit KivPropertyStore(IPropertyStore* store) : m_store(store) {
        if (m_store) m_store->AddRef();
    }
    ~KivPropertyStore() override {
        if (m_store) m_store->Release();
    }
    bool SetValue(const PROPERTYKEY& key, IKivPropertyVariant* value) override {
        return m_store && value && SUCCEEDED(m_store->SetValue(key, *value->Get()));
    }
    std::unique_ptr<IKivPropertyVariant> GetValue(const PROPERTYKEY& key) override {
        if (!m_store) return nullptr;
        auto value = CreateKivPropertyVariant();
        if (!value || FAILED(m_store->GetValue(key, value->Clear()))) return nullptr;
        return value;
    }
    bool IsEmpty() const override { return m_store == nullptr; }
    bool GetAt(std::uint32_t index, PROPERTYKEY& key) override {
        return m_store && SUCCEEDED(m_store->GetAt(index, &key));
    }

private:
    IPropertyStore* m_store;
};

class KivApoInitSystemEffects final : public IKivApoInitSystemEffects {
public:
    bool Initialize(std::uint32_t size, const void* data) override {
        m_version = 3;
        m_data = nullptr;
        if (data == nullptr || size < sizeof(std::uint32_t)) return false;
        // The structure is told apart by its size field, but never read past
        // the size the engine passed with it.
        std::uint32_t declared = 0;
        std::memcpy(&declared, data, sizeof(declared));
        const std::uint32_t usable = std::min(size, declared);
        if (usable >= 88) m_version = 1;
        else if (usable >= 80) m_version = 2;
        else if (usable >= 56) m_version = 0;
        else return false;
        m_data = data;
        return true;
    }
    std::unique_ptr<IKivPropertyStore> GetSystemEffectsPropertyStore() override {
        switch (m_version) {
            case 0: return CreateKivPropertyStore(As<APOInitSystemEffects>()->pAPOSystemEffectsProperties);
            case 1: return CreateKivPropertyStore(As<APOInitSystemEffects2>()->pAPOSystemEffectsProperties);
            default: return nullptr;
        }
    }
    std::unique_ptr<IKivPropertyStore> GetEndpointPropertyStore() override {
        switch (m_version) {
            case 0: return CreateKivPropertyStore(As<APOInitSystemEffects>()->pAPOEndpointProperties);
            case 1: return CreateKivPropertyStore(As<APOInitSystemEffects2>()->pAPOEndpointProperties);
            case 2: return CreateKivPropertyStore(As<APOInitSystemEffects3>()->pAPOEndpointProperties);
            default: return nullptr;
        }
    }
    std::unique_ptr<IKivMMDeviceCollection> GetDeviceCollection() override {
        switch (m_version) {
            case 0: return CreateKivMMDeviceCollection(As<APOInitSystemEffects>()->pDeviceCollection);
            case 1: return CreateKivMMDeviceCollection(As<APOInitSystemEffects2>()->pDeviceCollection);
            case 2: return CreateKivMMDeviceCollection(As<APOInitSystemEffects3>()->pDeviceCollection);
            default: return nullptr;
        }
    }
    ProcessingModeIndex GetProcessingModeIndex() override {
        switch (m_version) {
            case 1: return ProcessingModeFromGuid(As<APOInitSystemEffects2>()->AudioProcessingMode);
            case 2: return ProcessingModeFromGuid(As<APOInitSystemEffects3>()->AudioProcessingMode);
            default: return kModeNone;
        }
    }
    bool IsDiscoveryOnly() override {
        switch (m_version) {
            case 1: return As<APOInitSystemEffects2>()->InitializeForDiscoveryOnly != 0;
            case 2: return As<APOInitSystemEffects3>()->InitializeForDiscoveryOnly != 0;
            default: return false;
        }
    }
    std::uint32_t GetVersion() override { return m_version; }

private:
    template <typename T>
    const T* As() const {
        return static_cast<const T*>(m_data);
    }
    const void* m_data = nullptr;
    std::uint32_t m_version = 3;
};

class KivApoConnectionDescriptor final : public IKivApoConnectionDescriptor {
public:
    explicit KivApoConnectionDescriptor(APO_CONNECTION_DESCRIPTOR* descriptor) : m_descriptor(descriptor) {}
    bool GetUncompressedFormat(UNCOMPRESSEDAUDIOFORMAT& format) override {
        if (m_descriptor == nullptr || m_descriptor->pFormat == nullptr) return false;
        m_descriptor->pFormat->GetUncompressedAudioFormat(&format);
        return true;
    }
    std::uint32_t GetMaxFrameCount() override { return m_descriptor ? m_descriptor->u32MaxFrameCount : 0; }

private:
    APO_CONNECTION_DESCRIPTOR* m_descriptor;
};

ApoResultCode FromHresult(HRESULT hr) {
    if (hr == S_OK) return ApoResultCode::Ok;
    if (hr == S_FALSE) return ApoResultCode::OkDifferent;
    if (hr == E_POINTER) return ApoResultCode::NullPointer;
    if (hr == APOERR_FORMAT_NOT_SUPPORTED) return ApoResultCode::FormatNotSupported;
    if (hr == E_OUTOFMEMORY) return ApoResultCode::OutOfMemory;
    return ApoResultCode::Failure;
}

class KivAudioMediaType final : public IKivAudioMediaType {
public:
    // Takes over one reference.
    explicit KivAudioMediaType(IAudioMediaType* type) : m_type(type) {}
    ~KivAudioMediaType() override {
        if (m_type) m_type->Release();
    }
    ApoResultCode IsCompressedFormat(bool* compressed) override {
        if (compressed == nullptr) return ApoResultCode::NullPointer;
        BOOL value = FALSE;
        const HRESULT hr = m_type->IsCompressedFormat(&value);
        if (SUCCEEDED(hr)) *compressed = value != FALSE;
        return FromHresult(hr);
    }
    ApoResultCode GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) override {
        if (format == nullptr) return ApoResultCode::NullPointer;
        return FromHresult(m_type->GetUncompressedAudioFormat(format));
    }
    IAudioMediaType* Detach() override {
        if (m_type) m_type->AddRef();
        return m_type;
    }

private:
    IAudioMediaType* m_type;
};

class KivApoNotification final : public IKivApoNotification {
public:
    explicit KivApoNotification(APO_NOTIFICATION* notification) : m_notification(notification) {}
    std::uint32_t GetType() override {
        switch (m_notification->type) {
            case APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE: return 0;
            case APO_NOTIFICATION_TYPE_ENDPOINT_PROPERTY_CHANGE: return 1;
            case APO_NOTIFICATION_TYPE_ENDPOINT_VOLUME: return 2;
            default: return 3;
        }
    }
    PROPERTYKEY GetPropertyKey() override {
        if (m_notification->type == APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE)
            return m_notification->audioSystemEffectsPropertyChange.propertyKey;
        return {GUID_NULL, 0};
    }

private:
    APO_NOTIFICATION* m_notification;
};

}  // namespace

std::uint32_t KivApoConnectionProperty::GetBufferFlags() {
    if (m_property == nullptr) return 1;
    switch (m_property->u32BufferFlags) {
        case BUFFER_VALID: return 0;
        case BUFFER_SILENT: return 2;
        case BUFFER_INVALID: return 1;
        default: return m_property->u32BufferFlags;  // not a flag the engine defines
    }
}

void KivApoConnectionProperty::SetBufferFlags(std::uint32_t flags) {
    if (m_property == nullptr) return;
    m_property->u32BufferFlags = flags == 0 ? BUFFER_VALID : flags == 2 ? BUFFER_SILENT : BUFFER_INVALID;
}

std::unique_ptr<IKivPropertyVariant> CreateKivPropertyVariant() noexcept {
    return std::unique_ptr<IKivPropertyVariant>(new (std::nothrow) KivPropertyVariant());
}
std::unique_ptr<IKivPropertyStore> CreateKivPropertyStore(IPropertyStore* store) noexcept {
    return std::unique_ptr<IKivPropertyStore>(new (std::nothrow) KivPropertyStore(store));
}
std::unique_ptr<IKivApoInitSystemEffects> CreateKivApoInitSystemEffects() noexcept {
    return std::unique_ptr<IKivApoInitSystemEffects>(new (std::nothrow) KivApoInitSystemEffects());
}
std::unique_ptr<IKivApoConnectionProperty> CreateKivApoConnectionProperty(APO_CONNECTION_PROPERTY* property) noexcept {
    if (property == nullptr) return nullptr;
    return std::unique_ptr<IKivApoConnectionProperty>(new (std::nothrow) KivApoConnectionProperty(property));
}
std::unique_ptr<IKivApoConnectionDescriptor> CreateKivApoConnectionDescriptor(
    APO_CONNECTION_DESCRIPTOR* descriptor) noexcept {
    if (descriptor == nullptr) return nullptr;
    return std::unique_ptr<IKivApoConnectionDescriptor>(new (std::nothrow) KivApoConnectionDescriptor(descriptor));
}
std::unique_ptr<IKivAudioMediaType> CreateKivAudioMediaType(IAudioMediaType* type) noexcept {
    if (type == nullptr) return nullptr;
    auto* wrapper = new (std::nothrow) KivAudioMediaType(type);
    if (wrapper) type->AddRef();
    return std::unique_ptr<IKivAudioMediaType>(wrapper);
}
std::unique_ptr<IKivAudioMediaType> CreateKivAudioMediaType(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept {
    IAudioMediaType* type = nullptr;
    if (FAILED(CreateAudioMediaTypeFromUncompressedAudioFormat(&format, &type)) || type == nullptr) return nullptr;
    auto* wrapper = new (std::nothrow) KivAudioMediaType(type);
    if (wrapper == nullptr) type->Release();
    return std::unique_ptr<IKivAudioMediaType>(wrapper);
}
std::unique_ptr<IKivApoNotification> CreateKivApoNotification(APO_NOTIFICATION* notification) noexcept {
    if (notification == nullptr) return nullptr;
    return std::unique_ptr<IKivApoNotification>(new (std::nothrow) KivApoNotification(notification));
}
