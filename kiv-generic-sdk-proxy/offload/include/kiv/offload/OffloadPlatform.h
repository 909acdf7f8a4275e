// Finding the DSP of an endpoint: enumerators list candidate endpoints;
// platforms (Intel, AMD, NVIDIA) each try to attach to the chosen endpoint for
// the wanted module and, when one does, hand out a communication object that
// owns its control. The first platform that attaches wins.
//
// [one thread at a time] Everything runs synchronously on the caller's
// thread; the MMDevice enumerator initialises COM on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kiv/offload/OffloadControl.h"
#include "kiv/platform/MMDevice.h"

namespace Kiv::Offload {

class IKivOffloadEndpoint {
public:
    virtual ~IKivOffloadEndpoint() = default;
    virtual std::uint32_t GetDataFlow() = 0;
    virtual std::uint32_t GetDeviceState() = 0;
    virtual std::u16string GetDeviceId() = 0;
    virtual std::uint32_t GetEndpointType() = 0;
};

class KivOffloadEndpointMMDevice final : public IKivOffloadEndpoint {
public:
    // Takes a reference to the device.
    KivOffloadEndpointMMDevice(IMMDevice* device, std::uint32_t flow, std::uint32_t state);
    ~KivOffloadEndpointMMDevice() override;
    std::uint32_t GetDataFlow() override { return m_flow; }
    std::uint32_t GetDeviceState() override { return m_state; }
    std::u16string GetDeviceId() override;
    std::uint32_t GetEndpointType() override { return 0; }
    IMMDevice* Device() const noexcept { return m_device; }

private:
    IMMDevice* m_device;
    std::uint32_t m_flow;
    std::uint32_t m_state;
};

class KivOffloadEndpointNvidiaDevice final : public IKivOffloadEndpoint {
public:
    KivOffloadEndpointNvidiaDevice(SharedDeviceHandle device, std::u16string componentName, std::uint32_t type)
        : m_device(std::move(device)), m_name(std::move(componentName)), m_type(type) {}
    std::uint32_t GetDataFlow() override { return 1; }
    std::uint32_t GetDeviceState() override { return 1; }
    std::u16string GetDeviceId() override { return m_name; }
    std::uint32_t GetEndpointType() override { return m_type; }
    const SharedDeviceHandle& Handle() const noexcept { return m_device; }

private:
    SharedDeviceHandle m_device;
    std::u16string m_name;
    std::uint32_t m_type;
};

using EndpointList = std::vector<std::unique_ptr<IKivOffloadEndpoint>>;

class IKivOffloadEndpointEnumerator {
public:
    virtual ~IKivOffloadEndpointEnumerator() = default;
    virtual bool Enumerate(std::uint32_t flow, std::uint32_t state, EndpointList& endpoints) = 0;
    virtual std::unique_ptr<IKivOffloadEndpoint> Find(std::u16string_view id, std::uint32_t type, std::uint32_t flow,
                                                      std::uint32_t state) = 0;
};

class KivOffloadEndpointEnumeratorMMDevice final : public IKivOffloadEndpointEnumerator {
public:
    bool Enumerate(std::uint32_t flow, std::uint32_t state, EndpointList& endpoints) override;
    std::unique_ptr<IKivOffloadEndpoint> Find(std::u16string_view id, std::uint32_t type, std::uint32_t flow,
                                              std::uint32_t state) override;
};

class KivOffloadEndpointEnumeratorNvidiaDevice final : public IKivOffloadEndpointEnumerator {
public:
    bool Enumerate(std::uint32_t flow, std::uint32_t state, EndpointList& endpoints) override;
    std::unique_ptr<IKivOffloadEndpoint> Find(std::u16string_view id, std::uint32_t type, std::uint32_t flow,
                                              std::uint32_t state) override;
};

// NVIDIA component endpoints first, else the MMDevice endpoints.
class KivOffloadEndpointEnumerator final : public IKivOffloadEndpointEnumerator {
public:
    bool Enumerate(std::uint32_t flow, std::uint32_t state, EndpointList& endpoints) override;
    std::unique_ptr<IKivOffloadEndpoint> Find(std::u16string_view id, std::uint32_t type, std::uint32_t flow,
                                              std::uint32_t state) override;

private:
    KivOffloadEndpointEnumeratorNvidiaDevice m_nvidia;
    KivOffloadEndpointEnumeratorMMDevice m_mmdevice;
};

class IKivOffloadPlatform {
public:
    virtual ~IKivOffloadPlatform() = default;
    virtual void Attach(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted) = 0;
    virtual GUID GetModuleUuid() = 0;
    virtual std::u16string GetDeviceId() = 0;
    virtual std::uint8_t IsReady() = 0;
    // The platform's control moves into the new object; null without one.
    virtual std::unique_ptr<IKivOffloadCommunication> CreateCommunication() = 0;
};

// What the kernel-streaming platforms share: the MMDevice endpoint's device,
// its topology's control and the control of the offload module found there.
class KivOffloadKsPlatform : public IKivOffloadPlatform {
public:
    ~KivOffloadKsPlatform() override;
    std::u16string GetDeviceId() override { return m_deviceId; }
    std::uint8_t IsReady() override { return m_ready; }
    bool IsAcx() const noexcept { return m_acx; }

protected:
    // Holds the endpoint's device in place of what was held and found before;
    // false (nothing changed) when it is not an MMDevice endpoint.
    bool Hold(IKivOffloadEndpoint* endpoint);
    void Release();

    IKsControl* m_control = nullptr;
    std::unique_ptr<IKivOffloadControl> m_offloadControl;
    IMMDevice* m_device = nullptr;
    std::u16string m_deviceId;
    std::uint8_t m_ready = 0;
    bool m_acx = false;
    AcxTarget m_acxTarget;
};

class KivOffloadPlatformIntel final : public KivOffloadKsPlatform {
public:
    void Attach(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted) override;
    GUID GetModuleUuid() override { return m_moduleUuid; }
    std::unique_ptr<IKivOffloadCommunication> CreateCommunication() override;

    // What the discovery found (for diagnostics and tests).
    std::uint32_t NodeId() const noexcept { return m_nodeId; }
    std::uint32_t ModuleInstanceId() const noexcept { return m_moduleInstanceId; }
    const std::string& ModuleName() const noexcept { return m_moduleName; }

private:
    bool Walk(IMMDevice* device, std::vector<std::uint32_t>& nodes, IKsControl** moduleControl);
    void DetectAcx(IKsControl* control);
    void DiscoverModules(IKsControl* control, const std::vector<std::uint32_t>& nodes,
                         const std::vector<GUID>& wanted);

    std::uint32_t m_nodeId = 0;
    std::string m_moduleName;
    std::string m_moduleString;
    std::uint32_t m_moduleInstanceId = 0;
    GUID m_moduleUuid{};
    std::uint8_t m_stateReply[5] = {};
    std::uint32_t m_stateValid = 0;
};

class KivOffloadPlatformAmd final : public KivOffloadKsPlatform {
public:
    void Attach(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted) override;
    GUID GetModuleUuid() override { return GUID{}; }
    std::unique_ptr<IKivOffloadCommunication> CreateCommunication() override;
};

class KivOffloadPlatformNvidia final : public IKivOffloadPlatform {
public:
    void Attach(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted) override;
    GUID GetModuleUuid() override { return GUID{}; }
    std::u16string GetDeviceId() override { return {}; }
    std::uint8_t IsReady() override { return m_control ? 1 : 0; }
    std::unique_ptr<IKivOffloadCommunication> CreateCommunication() override;

private:
    std::unique_ptr<IKivOffloadControl> m_control;
};

using PlatformList = std::vector<std::unique_ptr<IKivOffloadPlatform>>;

std::unique_ptr<IKivOffloadEndpointEnumerator> CreateEndpointEnumerator();
// Intel, AMD, NVIDIA in that order.
PlatformList CreatePlatformList();
// 0 when a platform attached (moved into `attached`), 1 otherwise; the list is
// consumed either way.
std::uint32_t AttachFirstPlatform(IKivOffloadEndpoint* endpoint, const std::vector<GUID>& wanted,
                                  PlatformList& platforms, std::unique_ptr<IKivOffloadPlatform>& attached);

}  // namespace Kiv::Offload
