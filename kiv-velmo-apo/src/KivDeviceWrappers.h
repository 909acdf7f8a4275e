// Wrappers over the device enumerator, device collections, the audio endpoint
// device, its system-effects property store and the notification descriptors
// the processing object registers. As the
// other wrappers: one implementation each, a factory that returns it with sole
// ownership or none, no throwing, logging or locking; COM must be initialised
// on the thread that uses them.
#pragma once

#include <memory>
#include <string>

#include "KivApoWrappers.h"
#include "kiv/platform/MMDevice.h"

// IAudioSystemEffectsPropertyStore (counted). Created empty; a device's
// Activate fills it.
class IKivAudioSystemEffectsPropertyStore {
public:
    virtual ~IKivAudioSystemEffectsPropertyStore() = default;
    // 1 STGM_WRITE, 2 STGM_READWRITE, anything else STGM_READ; none when empty or refused.
    virtual std::unique_ptr<IKivPropertyStore> OpenUserPropertyStore(std::uint32_t access) = 0;
    // The interface a device activates into this wrapper.
    virtual IID GetIid() = 0;
    // The slot the activated interface goes into; null once it holds one.
    virtual void** ReceivingSlot() = 0;
};
std::unique_ptr<IKivAudioSystemEffectsPropertyStore> CreateKivAudioSystemEffectsPropertyStore() noexcept;

// IMMDevice (counted).
class IKivMMDevice {
public:
    virtual ~IKivMMDevice() = default;
    // 1 STGM_WRITE, 2 STGM_READWRITE, anything else STGM_READ; none when refused.
    virtual std::unique_ptr<IKivPropertyStore> OpenPropertyStore(std::uint32_t access) = 0;
    // Activates the target's interface into its empty receiving slot, with the
    // variant as activation parameters. Context 0 in-process server, 1
    // in-process handler, 2 local server, 3 remote server, anything else all.
    virtual bool Activate(IKivAudioSystemEffectsPropertyStore* target, IKivPropertyVariant* parameters,
                          std::uint32_t context) = 0;
    // The endpoint id; empty when it cannot be read.
    virtual std::u16string GetId() = 0;
    // The held device (no reference added), for the notification descriptors.
    virtual IMMDevice* Device() = 0;
};
// Around a given device, adding a reference; none for null.
std::unique_ptr<IKivMMDevice> CreateKivMMDevice(IMMDevice* device) noexcept;

// IMMDeviceCollection (counted). An empty wrapper answers 0 and none.
class IKivMMDeviceCollection {
public:
    virtual ~IKivMMDeviceCollection() = default;
    // 0 also when the count cannot be read.
    virtual std::uint32_t GetCount() = 0;
    virtual std::unique_ptr<IKivMMDevice> Item(std::uint32_t index) = 0;
    // Item(count - 1); none when empty.
    virtual std::unique_ptr<IKivMMDevice> GetLastDevice() = 0;
    virtual bool IsEmpty() const = 0;
};
// Adds a reference; an empty wrapper for null.
std::unique_ptr<IKivMMDeviceCollection> CreateKivMMDeviceCollection(IMMDeviceCollection* collection) noexcept;

// IMMDeviceEnumerator (counted). Created empty.
class IKivMMDeviceEnumerator {
public:
    virtual ~IKivMMDeviceEnumerator() = default;
    // CoCreateInstance of the system enumerator; false (holding nothing) when it fails.
    virtual bool Create() = 0;
    // Every render endpoint in any state; none when empty or refused.
    virtual std::unique_ptr<IKivMMDeviceCollection> EnumAudioEndpoints() = 0;
};
std::unique_ptr<IKivMMDeviceEnumerator> CreateKivMMDeviceEnumerator() noexcept;

// An array of APO_NOTIFICATION_DESCRIPTOR from CoTaskMemAlloc (owned), each
// element holding a reference to its device.
class IKivApoNotificationDescriptor {
public:
    // Releases the device references of an array still held, then frees it.
    virtual ~IKivApoNotificationDescriptor() = default;
    // Frees a held array, then holds `count` zeroed elements; false (and no
    // array) when the allocation fails.
    virtual bool Allocate(std::uint32_t count) = 0;
    // False unless an array is held, index < count and the device wrapper holds
    // a device. A device already named by the element is released.
    virtual bool SetSystemEffectsPropertyChange(IKivMMDevice* device, const GUID& propertyStoreContext,
                                                std::uint32_t index) = 0;
    virtual bool SetEndpointPropertyChange(IKivMMDevice* device, std::uint32_t index) = 0;
    virtual bool SetEndpointVolume(IKivMMDevice* device, std::uint32_t index) = 0;
    // Hands the array over, with the device references in it, and forgets it.
    APO_NOTIFICATION_DESCRIPTOR* Detach(std::uint32_t& count) noexcept;

protected:
    APO_NOTIFICATION_DESCRIPTOR* m_descriptors = nullptr;
    std::uint32_t m_count = 0;
};
std::unique_ptr<IKivApoNotificationDescriptor> CreateKivApoNotificationDescriptor() noexcept;
