// The platform layer of the device manager: scoped COM initialisation, strict
// UTF-16/UTF-8 conversion of endpoint ids, and scoped owners of the device
// enumerator, of one endpoint and of its device property store. Each wrapper
// is used by one thread at a time inside that thread's COM scope; failures
// throw KivAppException.
#pragma once

#include <optional>
#include <string>

#include "kiv/platform/MMDevice.h"

namespace Kiv::Audio::App {

// COINIT_DISABLE_OLE1DDE: no effect here, passed as the hub passes it.
inline constexpr DWORD kHubComFlags = COINIT_MULTITHREADED | 0x4;

// CoInitializeEx for the scope; CoUninitialize at its end only after success.
class ScopedComInit {
public:
    ScopedComInit() noexcept : m_result(CoInitializeEx(nullptr, kHubComFlags)) {}
    ~ScopedComInit() {
        if (SUCCEEDED(m_result)) CoUninitialize();
    }
    ScopedComInit(const ScopedComInit&) = delete;
    ScopedComInit& operator=(const ScopedComInit&) = delete;
    HRESULT Result() const noexcept { return m_result; }

private:
    HRESULT m_result;
};

// Empty for empty or invalid UTF-16 (an unpaired surrogate).
std::string WideToUtf8(std::u16string_view text);
// Throws std::range_error for invalid UTF-8.
std::u16string Utf8ToWide(std::string_view text);

// Owns one endpoint.
class RAIIDevice {
public:
    // Takes the reference; a null device throws.
    explicit RAIIDevice(IMMDevice* device);
    ~RAIIDevice();
    RAIIDevice(RAIIDevice&& other) noexcept;
    RAIIDevice& operator=(RAIIDevice&&) = delete;
    RAIIDevice(const RAIIDevice&) = delete;
    RAIIDevice& operator=(const RAIIDevice&) = delete;

    IMMDevice* Get() const noexcept { return m_pDevice; }
    // The endpoint id in UTF-8; empty when GetId fails.
    std::string GetId() const;

private:
    IMMDevice* m_pDevice;
};

class RAIIDeviceEnumerator {
public:
    // CoCreateInstance(CLSID_MMDeviceEnumerator, CLSCTX_ALL).
    RAIIDeviceEnumerator();
    ~RAIIDeviceEnumerator();
    RAIIDeviceEnumerator(const RAIIDeviceEnumerator&) = delete;
    RAIIDeviceEnumerator& operator=(const RAIIDeviceEnumerator&) = delete;

    // Nothing (logged at info level) when the flow has no default endpoint
    // for the role; any other failure throws.
    std::optional<RAIIDevice> GetDefaultDevice(EDataFlow flow, ERole role) const;
    RAIIDevice GetDeviceWithId(const std::string& id) const;
    IMMDeviceEnumerator* Get() const noexcept { return m_pDeviceEnumerator; }

private:
    IMMDeviceEnumerator* m_pDeviceEnumerator = nullptr;
};

// Owns the device property store of one endpoint, opened with STGM_READWRITE
// when writable and STGM_READ otherwise.
class RAIIPropertyStore {
public:
    RAIIPropertyStore(IMMDevice* device, bool writable);
    ~RAIIPropertyStore();
    RAIIPropertyStore(const RAIIPropertyStore&) = delete;
    RAIIPropertyStore& operator=(const RAIIPropertyStore&) = delete;

    IPropertyStore* Get() const noexcept { return m_pPropertyStore; }

private:
    IPropertyStore* m_pPropertyStore = nullptr;
};

}  // namespace Kiv::Audio::App
