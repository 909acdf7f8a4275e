// The hub's entry into endpoint tracking. The device manager discovers and
// qualifies the render endpoints once at start, then forwards every endpoint
// change as a device event message over a PUSH socket to the hub's
// device-event endpoint ("inproc://device"), without waiting: from the
// platform's notification thread through its own socket, and from each
// registry watcher thread through a socket of that thread. It has no thread
// of its own.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kiv/device-manager/Device.h"
#include "kiv/device-manager/QualificationStrategies.h"
#include "kiv/hub-core/DeviceEvent.h"
#include "kiv/platform/MMDevice.h"

namespace Kiv::Audio::DeviceManager {

struct DeviceDiscoveryResult {
    std::vector<Device> devices;                 // qualified, filled in, sorted by id
    std::optional<std::string> defaultDeviceId;  // only when among `devices`
};

class IDeviceManager {
public:
    virtual ~IDeviceManager() = default;
    // [creating thread] Connects to `endpoint`, starts monitoring, then
    // discovers and qualifies. Throws zmq::error_t, std::runtime_error and
    // what qualification lets through.
    virtual DeviceDiscoveryResult Start(const std::string& endpoint) = 0;
    // [device-event thread] Runs the qualification strategies in order while candidates remain.
    virtual void QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) = 0;
    // [device-event thread] Stops watching a removed endpoint.
    virtual void StopMonitoringDevice(const std::string& id) = 0;
};

class IMonitorStrategy {
public:
    virtual ~IMonitorStrategy() = default;
    // Endpoint events go to `delegate` (not owned) from now on, on the
    // platform's notification thread.
    virtual void ListenForUpdates(IDeviceMonitorDelegate* delegate) = 0;
    // No event reaches the delegate after this returns.
    virtual void StopListening() = 0;
};

// Turns endpoint notifications into delegate calls: render endpoints and the
// multimedia role only for default changes; every property change counts.
class MonitorStrategyCapx final : public IMonitorStrategy, public IMMNotificationClient {
public:
    MonitorStrategyCapx() = default;
    ~MonitorStrategyCapx() override;
    MonitorStrategyCapx(const MonitorStrategyCapx&) = delete;
    MonitorStrategyCapx& operator=(const MonitorStrategyCapx&) = delete;

    void ListenForUpdates(IDeviceMonitorDelegate* delegate) override;
    void StopListening() override;

    // The count is kept for COM; the device manager owns the object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

private:
    std::atomic<ULONG> m_refs{1};
    IMMDeviceEnumerator* m_pEnumerator = nullptr;
    std::atomic<IDeviceMonitorDelegate*> m_delegate{nullptr};
};

class DeviceManager final : public IDeviceManager, public IDeviceMonitorDelegate {
public:
    DeviceManager(std::vector<std::unique_ptr<IDiscoveryStrategy>> discovery,
                  std::vector<std::unique_ptr<IQualificationStrategy>> qualification,
                  std::unique_ptr<IMonitorStrategy> monitor, zmq::context_t& context);
    // Stops listening, stops every watch (each watcher says farewell), closes
    // the event socket, then destroys the strategies.
    ~DeviceManager() override;

    DeviceDiscoveryResult Start(const std::string& endpoint) override;
    void QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) override;
    void StopMonitoringDevice(const std::string& id) override;

    // [notification thread] Each sends one message; nothing before Start.
    void DeviceAdded(const std::string& id) override;
    void DeviceRemoved(const std::string& id) override;
    void DeviceStateChanged(const std::string& id, DeviceState state) override;
    void DeviceChanged(const std::string& id) override;
    void DefaultDeviceChanged(const std::string& id) override;

    // [watcher thread] A kind-3 event through this thread's socket; the empty
    // id closes that socket.
    void OnWatchedDeviceChanged(const std::string& id);

private:
    void Send(DeviceEventKind kind, const std::string& id, DeviceState state = DeviceState::active);

    std::vector<std::unique_ptr<IDiscoveryStrategy>> m_discovery;
    std::vector<std::unique_ptr<IQualificationStrategy>> m_qualification;
    std::unique_ptr<IMonitorStrategy> m_monitor;
    zmq::context_t& m_context;
    std::mutex m_socketMutex;  // sends on the event socket come from more than one thread
    std::optional<zmq::socket_t> m_eventSocket;
    std::string m_endpoint;
};

// Sends without waiting: a full queue drops the message silently, other
// failures are logged. Never throws.
void SendZmqMessage(zmq::message_t& message, zmq::socket_t& socket);

// Discovery, then the Cirrus, Ostrel and Kiv strategies, and the monitor.
std::unique_ptr<IDeviceManager> CreateDeviceManager(zmq::context_t& context, const KivUuid& productUuid,
                                                    CombinedDeviceHardwareIds combinedDeviceIds = {});

}  // namespace Kiv::Audio::DeviceManager
