// Wrappers over the Windows audio and property types. Each interface has one
// implementation and a factory that returns it with sole ownership, or none.
// No wrapper throws, logs or locks; the callers log and decide. Borrowed
// wrappers point to a structure the audio engine owns for one call; counted
// ones hold one COM reference; the variant owns its PROPVARIANT.
#pragma once

#include <memory>
#include <string>

#include "kiv/platform/AudioProcessing.h"
#include "kiv/platform/PropVariant.h"
#include "kiv/platform/BaseAudioProcessingObject.h"
#include "kiv/platform/PropertyStore.h"

// 0 ok, 1 ok-but-different (S_FALSE), 2 failure, 3 null pointer, 4 format
// not supported, 5 out of memory.
enum class ApoResultCode : std::uint32_t { Ok = 0, OkDifferent = 1, Failure = 2, NullPointer = 3, FormatNotSupported = 4, OutOfMemory = 5 };
HRESULT ToHresult(ApoResultCode code) noexcept;

// Windows processing modes by index; 7 is any other mode or none.
enum ProcessingModeIndex : std::uint32_t {
    kModeDefault = 0,
    kModeRaw = 1,
    kModeCommunications = 2,
    kModeNotification = 3,
    kModeMedia = 4,
    kModeMovie = 5,
    kModeSpeech = 6,  // a name only
    kModeNone = 7,
};
ProcessingModeIndex ProcessingModeFromGuid(const GUID& mode) noexcept;

// 0 PKEY_AudioEndpoint_GUID, 1 PKEY_AudioEndpoint_Disable_SysFx,
// 2 PKEY_AudioEndpoint_FormFactor, 3 DEVPKEY_Device_MatchingDeviceId; else all zero.
PROPERTYKEY MakeEndpointPropertyKey(int kind) noexcept;

class IKivPropertyVariant {
public:
    virtual ~IKivPropertyVariant() = default;
    virtual bool SetClsid(const GUID& uuid) = 0;
    virtual bool GetGuidChecked(GUID& uuid) = 0;
    virtual bool GetGuid(GUID& uuid) = 0;
    // Bytes owned by the variant.
    virtual const BYTE* GetBlob(std::uint32_t& count) = 0;
    // VT_UI4: ready = bit 0, sequence = value >> 1.
    virtual bool GetStateDescriptor(std::uint32_t& sequence, bool& ready) = 0;
    virtual bool IsNonZeroUInt32() = 0;
    virtual bool GetEndpointTypeFromFormFactor(std::uint32_t& endpointType) = 0;
    virtual bool GetUtf8String(std::string& text) = 0;
    virtual bool GetBool(bool& value) = 0;
    virtual bool GetBoolAgain(bool& value) = 0;
    virtual bool GetUInt32(std::uint32_t& value) = 0;
    // Direct access: cleared before it receives a value.
    virtual PROPVARIANT* Clear() = 0;
    virtual PROPVARIANT* Get() = 0;
};
std::unique_ptr<IKivPropertyVariant> CreateKivPropertyVariant() noexcept;

class IKivPropertyStore {
public:
    virtual ~IKivPropertyStore() = default;
    virtual bool SetValue(const PROPERTYKEY& key, IKivPropertyVariant* value) = 0;
    virtual std::unique_ptr<IKivPropertyVariant> GetValue(const PROPERTYKEY& key) = 0;
    virtual bool IsEmpty() const = 0;
    // The key of the index-th value in store order; false past the end.
    virtual bool GetAt(std::uint32_t index, PROPERTYKEY& key) = 0;
};
// Adds a reference; an empty wrapper for null.
std::unique_ptr<IKivPropertyStore> CreateKivPropertyStore(IPropertyStore* store) noexcept;

class IKivMMDeviceCollection;  // KivDeviceWrappers.h

class IKivApoInitSystemEffects {
public:
    virtual ~IKivApoInitSystemEffects() = default;
    // Recognises the structure by its size field alone.
    virtual bool Initialize(std::uint32_t size, const void* data) = 0;
    virtual std::unique_ptr<IKivPropertyStore> GetSystemEffectsPropertyStore() = 0;
    virtual std::unique_ptr<IKivPropertyStore> GetEndpointPropertyStore() = 0;
    // With an added reference; empty for a null collection, none without a structure.
    virtual std::unique_ptr<IKivMMDeviceCollection> GetDeviceCollection() = 0;
    virtual ProcessingModeIndex GetProcessingModeIndex() = 0;
    virtual bool IsDiscoveryOnly() = 0;
    // 0 APOInitSystemEffects, 1 APOInitSystemEffects2, 2 APOInitSystemEffects3, 3 none.
    virtual std::uint32_t GetVersion() = 0;
};
std::unique_ptr<IKivApoInitSystemEffects> CreateKivApoInitSystemEffects() noexcept;

class IKivApoConnectionProperty {
public:
    virtual ~IKivApoConnectionProperty() = default;
    // 0 valid, 1 invalid (or no structure), 2 silent.
    virtual std::uint32_t GetBufferFlags() = 0;
    virtual UINT_PTR GetBuffer() = 0;
    virtual std::uint32_t GetValidFrameCount() = 0;
    // 0 valid, 2 silent, anything else invalid.
    virtual void SetBufferFlags(std::uint32_t flags) = 0;
    virtual void SetValidFrameCount(std::uint32_t frames) = 0;
};

// Borrowed; made on the stack by the real-time path.
class KivApoConnectionProperty final : public IKivApoConnectionProperty {
public:
    explicit KivApoConnectionProperty(APO_CONNECTION_PROPERTY* property) noexcept : m_property(property) {}
    std::uint32_t GetBufferFlags() override;
    UINT_PTR GetBuffer() override { return m_property ? m_property->pBuffer : 0; }
    std::uint32_t GetValidFrameCount() override { return m_property ? m_property->u32ValidFrameCount : 0; }
    void SetBufferFlags(std::uint32_t flags) override;
    void SetValidFrameCount(std::uint32_t frames) override {
        if (m_property) m_property->u32ValidFrameCount = frames;
    }

private:
    APO_CONNECTION_PROPERTY* m_property;
};
std::unique_ptr<IKivApoConnectionProperty> CreateKivApoConnectionProperty(APO_CONNECTION_PROPERTY* property) noexcept;

class IKivApoConnectionDescriptor {
public:
    virtual ~IKivApoConnectionDescriptor() = default;
    // True whenever there is a descriptor with a format, whatever the format answered.
    virtual bool GetUncompressedFormat(UNCOMPRESSEDAUDIOFORMAT& format) = 0;
    virtual std::uint32_t GetMaxFrameCount() = 0;
};
std::unique_ptr<IKivApoConnectionDescriptor> CreateKivApoConnectionDescriptor(
    APO_CONNECTION_DESCRIPTOR* descriptor) noexcept;

class IKivAudioMediaType {
public:
    virtual ~IKivAudioMediaType() = default;
    virtual ApoResultCode IsCompressedFormat(bool* compressed) = 0;
    virtual ApoResultCode GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* format) = 0;
    // The held media type with an added reference, or null.
    virtual IAudioMediaType* Detach() = 0;
};
// Around a given media type (adds a reference; none for null).
std::unique_ptr<IKivAudioMediaType> CreateKivAudioMediaType(IAudioMediaType* type) noexcept;
// A new media type from an uncompressed format; none when that fails.
std::unique_ptr<IKivAudioMediaType> CreateKivAudioMediaType(const UNCOMPRESSEDAUDIOFORMAT& format) noexcept;

class IKivApoNotification {
public:
    // 0 system-effects property change, 1 endpoint property change, 2 endpoint volume, 3 other.
    virtual std::uint32_t GetType() = 0;
    virtual PROPERTYKEY GetPropertyKey() = 0;
    virtual ~IKivApoNotification() = default;
};
std::unique_ptr<IKivApoNotification> CreateKivApoNotification(APO_NOTIFICATION* notification) noexcept;
