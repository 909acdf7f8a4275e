/*
 * Turns endpoint notifications from Windows into encoded messages on ZMQ push sockets and builds
 * the list of qualified devices at start-up. MonitorStrategyCapx receives the COM callbacks,
 * converts the wide id to UTF-8 and calls its delegate; DeviceManager is that delegate and sends
 * through one socket guarded by m_socketMutex. Changes reported by the qualification strategies
 * take a second path, OnWatchedDeviceChanged, with one socket per calling thread. Start has to
 * come first, because it creates the shared socket and stores the endpoint that the per-thread
 * sockets connect to.
 */
#include "kiv/device-manager/DeviceManager.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include "kiv/device-manager/DevicePlatform.h"
#include "kiv/hub-core/MessageHandOff.h"

namespace Kiv::Audio::DeviceManager {

using Kiv::Audio::App::ScopedComInit;
using Kiv::Audio::App::WideToUtf8;

namespace {

// Used for trace text alone. The switch compares whole values, so a combination of flags such as
// 0x3 also ends in the placeholder.
const char* StateName(DWORD state) {
    switch (state) {
        case DEVICE_STATE_ACTIVE: return "ACTIVE";
        case DEVICE_STATE_DISABLED: return "DISABLED";
        case DEVICE_STATE_NOTPRESENT: return "NOTPRESENT";
        case DEVICE_STATE_UNPLUGGED: return "UNPLUGGED";
        default: return "?????";
    }
}

// The socket of one registry watcher thread, closed when the thread ends.
struct WatcherSocket {
    std::optional<zmq::socket_t> socket;
    // Set before the connect is attempted, so true means "tried", not "succeeded".
    bool connected = false;
};
// A ZMQ socket must not be used by several threads at once. One socket per thread lets
// OnWatchedDeviceChanged send without a lock.
thread_local WatcherSocket t_watcherSocket;

}  // namespace

// Sends without blocking. If the queue is full or no peer is connected, send returns an empty
// result instead of throwing and the message is lost; other ZMQ errors are logged here. The caller
// gets no sign of either.
void SendZmqMessage(zmq::message_t& message, zmq::socket_t& socket) {
    if (!socket.handle()) {
        spdlog::error("ZMQ socket was closed in SendZmqMessage");
        return;
    }
    try {
        socket.send(message, zmq::send_flags::dontwait);  // EAGAIN: dropped
    } catch (const zmq::error_t& e) {
        spdlog::error("ZMQ error occurred while sending message: {} (\"{}\")", e.num(), e.what());
    }
}

// --- Monitor strategy ---

MonitorStrategyCapx::~MonitorStrategyCapx() { StopListening(); }

// A call while already registered just swaps the delegate, so the callback is registered once per
// enumerator. Both failure paths throw and leave m_pEnumerator null, so the call can be repeated.
void MonitorStrategyCapx::ListenForUpdates(IDeviceMonitorDelegate* delegate) {
    if (m_pEnumerator != nullptr) {
        m_delegate.exchange(delegate);
        return;
    }
    const ScopedComInit com;
    IMMDeviceEnumerator* enumerator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator))) ||
        enumerator == nullptr)
        throw std::runtime_error(
            "Kiv::Audio::DeviceManager::MonitorStrategyCapx::ListenForUpdates(): Unable to create MMDeviceEnumerator");
    // The delegate is set before registration because a notification may arrive on another thread
    // as soon as registration succeeds. A failed registration takes it back.
    m_delegate.exchange(delegate);
    if (FAILED(enumerator->RegisterEndpointNotificationCallback(this))) {
        enumerator->Release();
        m_delegate.exchange(nullptr);
        throw std::runtime_error(
            "Kiv::Audio::DeviceManager::MonitorStrategyCapx::ListenForUpdates(): Unable to register for endpoint "
            "notification callbacks");
    }
    // Stored last, so a non-null m_pEnumerator means "registered". ListenForUpdates and
    // StopListening both rely on that.
    m_pEnumerator = enumerator;
}

// May be called repeatedly: DeviceManager's destructor calls it and this class's destructor calls
// it again, when the null enumerator skips the COM part.
void MonitorStrategyCapx::StopListening() {
    const ScopedComInit com;
    if (m_pEnumerator != nullptr) {
        // Unregistering needs the live enumerator, so it comes before Release. The delegate is
        // cleared last; the handlers load it once per notification and test it for null.
        m_pEnumerator->UnregisterEndpointNotificationCallback(this);
        m_pEnumerator->Release();
        m_pEnumerator = nullptr;
    }
    m_delegate.exchange(nullptr);
}

HRESULT MonitorStrategyCapx::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
        *object = static_cast<IMMNotificationClient*>(this);
        // COM's rule is that a pointer handed out carries its own reference, which the caller
        // releases.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

namespace {

// Runs one notification: converts the id, logs a failed conversion, and keeps
// every exception inside.
template <typename Call>
HRESULT Notify(LPCWSTR deviceId, const Call& call) noexcept {
    // The function is noexcept, so an exception that got past these handlers would end the
    // process.
    try {
        const std::string id = deviceId == nullptr ? std::string() : WideToUtf8(deviceId);
        // A null id, an empty id and an id with an unpaired surrogate all arrive here as an empty
        // string. The notification is dropped and Windows still gets S_OK.
        if (id.empty()) {
            spdlog::error("Unable to convert device ID!");
            return S_OK;
        }
        call(id);
    } catch (const std::exception& e) {
        spdlog::error("Endpoint notification failed: {}", e.what());
    } catch (...) {
        spdlog::error("Endpoint notification failed");
    }
    return S_OK;
}

}  // namespace

// The delegate receives the mapped state, in which disabled and not-present endpoints are the
// same. A value that has no mapping is logged and not passed on.
HRESULT MonitorStrategyCapx::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) {
    return Notify(deviceId, [&](const std::string& id) {
        spdlog::trace("New device state is {} (0x{:08X})", StateName(newState), newState);
        const auto state = DeviceStateFromEndpointState(newState);
        if (!state) {
            spdlog::error("Unrecognised device state!");
            return;
        }
        if (auto* delegate = m_delegate.load()) delegate->DeviceStateChanged(id, *state);
    });
}

HRESULT MonitorStrategyCapx::OnDeviceAdded(LPCWSTR deviceId) {
    return Notify(deviceId, [&](const std::string& id) {
        spdlog::trace("  -->Added device");
        if (auto* delegate = m_delegate.load()) delegate->DeviceAdded(id);
    });
}

HRESULT MonitorStrategyCapx::OnDeviceRemoved(LPCWSTR deviceId) {
    return Notify(deviceId, [&](const std::string& id) {
        spdlog::trace("  -->Removed device");
        if (auto* delegate = m_delegate.load()) delegate->DeviceRemoved(id);
    });
}

HRESULT MonitorStrategyCapx::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR deviceId) {
    try {
        spdlog::trace("  -->New default device for flow: {} role {}", static_cast<int>(flow), static_cast<int>(role));
        // Windows reports a default change separately for each role. Keeping one flow and one role
        // prevents several events for a single change.
        if (flow != eRender || role != eMultimedia) return S_OK;
        // Handled ahead of Notify, which would treat the null id as a failed conversion. The
        // delegate gets an empty id, meaning that there is no default device.
        if (deviceId == nullptr) {  // no default render endpoint any more
            if (auto* delegate = m_delegate.load()) delegate->DefaultDeviceChanged(std::string());
            return S_OK;
        }
    } catch (...) {
        return S_OK;
    }
    return Notify(deviceId, [&](const std::string& id) {
        if (auto* delegate = m_delegate.load()) delegate->DefaultDeviceChanged(id);
    });
}

// The key goes to the trace alone. The delegate learns which device changed but not which
// property.
HRESULT MonitorStrategyCapx::OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) {
    return Notify(deviceId, [&](const std::string& id) {
        const GUID& g = key.fmtid;
        spdlog::trace(
            "  -->Changed device property "
            "{{{:08X}-{:04X}-{:04X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}}}#{}",
            g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
            g.Data4[6], g.Data4[7], key.pid);
        if (auto* delegate = m_delegate.load()) delegate->DeviceChanged(id);
    });
}

// --- Device manager ---

DeviceManager::DeviceManager(std::vector<std::unique_ptr<IDiscoveryStrategy>> discovery,
                             std::vector<std::unique_ptr<IQualificationStrategy>> qualification,
                             std::unique_ptr<IMonitorStrategy> monitor, zmq::context_t& context)
    : m_discovery(std::move(discovery)),
      m_qualification(std::move(qualification)),
      m_monitor(std::move(monitor)),
      m_context(context) {}

// Event sources are told to stop before the socket goes, and the strategies are destroyed last. A
// notification that still reaches Send after the reset finds an empty m_eventSocket and returns.
DeviceManager::~DeviceManager() {
    m_monitor->StopListening();
    for (auto& strategy : m_qualification) strategy->StopMonitoring();
    {
        std::lock_guard lock(m_socketMutex);
        m_eventSocket.reset();
    }
    m_monitor.reset();
    m_qualification.clear();
    m_discovery.clear();
}

// Replaces the event socket, hooks up both event sources and then discovers and qualifies devices.
// ZMQ errors and a failed registration reach the caller as exceptions.
DeviceDiscoveryResult DeviceManager::Start(const std::string& endpoint) {
    {
        zmq::socket_t socket(m_context, zmq::socket_type::push);
        // With linger 0, closing the socket discards unsent messages. Otherwise shutting down the
        // context could wait for a peer that does not read.
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        // The socket is connected before the lock is taken, so a failed connect throws while the
        // previous socket and endpoint are still in place.
        std::lock_guard lock(m_socketMutex);
        m_eventSocket = std::move(socket);
        m_endpoint = endpoint;
    }
    for (auto& strategy : m_qualification)
        strategy->SetDeviceChangedCallback([this](const std::string& id) { OnWatchedDeviceChanged(id); });
    // Listening starts before discovery so that a device arriving in between is not missed. Such a
    // device can therefore appear both in the result and in an event.
    m_monitor->ListenForUpdates(this);

    // Keyed by id: emplace keeps the first device of an id, so an earlier strategy wins over a
    // later one, and the candidates come out sorted by id.
    std::map<std::string, Device> found;
    std::optional<std::string> defaultId;
    for (auto& strategy : m_discovery) {
        for (auto& device : strategy->Discover()) found.emplace(device.id, std::move(device));
        // The first strategy that names a default decides; later ones are not asked.
        if (!defaultId) defaultId = strategy->GetDefaultDevice();
    }
    std::vector<Device> candidates;
    for (auto& [id, device] : found) candidates.push_back(std::move(device));
    DeviceDiscoveryResult result;
    QualifyDevices(candidates, result.devices);
    // The default is reported only if that device qualified, so the caller does not get a default
    // id that is absent from the list.
    if (defaultId) {
        for (const auto& device : result.devices)
            if (device.id == *defaultId) result.defaultDeviceId = defaultId;
    }
    return result;
}

// The strategies share both lists and run in the order given to the constructor. The loop ends as
// soon as no candidate is left.
void DeviceManager::QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) {
    for (auto& strategy : m_qualification) {
        if (candidates.empty()) break;
        strategy->QualifyDevices(candidates, qualified);
    }
}

// Ends at the first strategy that returns true; those behind it are not asked.
void DeviceManager::StopMonitoringDevice(const std::string& id) {
    for (auto& strategy : m_qualification)
        if (strategy->StopMonitoringDevice(id)) break;
}

// The lock is held until the send is done, since notifications may come from different threads and
// they share one socket. The non-blocking send keeps a slow receiver from holding it up. Before
// Start, and for an event that cannot be encoded, nothing is sent.
void DeviceManager::Send(DeviceEventKind kind, const std::string& id, DeviceState state) {
    std::lock_guard lock(m_socketMutex);
    if (!m_eventSocket) return;
    const auto bytes = EncodeDeviceEventMessage(kind, id, state);
    if (!bytes) return;
    zmq::message_t message(bytes->data(), bytes->size());
    ReleaseMessageBytes(message);
    SendZmqMessage(message, *m_eventSocket);
}

void DeviceManager::DeviceAdded(const std::string& id) { Send(DeviceEventKind::added, id); }
void DeviceManager::DeviceRemoved(const std::string& id) { Send(DeviceEventKind::removed, id); }
void DeviceManager::DeviceStateChanged(const std::string& id, DeviceState state) {
    Send(DeviceEventKind::stateChanged, id, state);
}
void DeviceManager::DeviceChanged(const std::string& id) { Send(DeviceEventKind::changed, id); }
void DeviceManager::DefaultDeviceChanged(const std::string& id) { Send(DeviceEventKind::defaultChanged, id); }

// Runs on the thread that reports the change. Its first call creates and connects the thread's
// socket, later calls reuse it, and an empty id closes it.
void DeviceManager::OnWatchedDeviceChanged(const std::string& id) {
    auto& local = t_watcherSocket;
    try {
        if (!local.socket) {
            local.socket.emplace(m_context, zmq::socket_type::push);
            local.socket->set(zmq::sockopt::linger, 0);
        }
        if (!local.connected) {
            // After a failed connect the socket stays open without a peer, so later messages are
            // dropped by the non-blocking send.
            local.connected = true;  // a failed connect is not retried
            local.socket->connect(m_endpoint);
        }
        // After the farewell the optional still holds the closed socket and connected stays true,
        // so a further call on this thread ends here instead of reconnecting.
        if (!local.socket->handle()) return;
        if (id.empty()) {  // the watcher thread's farewell
            local.socket->close();
            return;
        }
        const auto bytes = EncodeDeviceEventMessage(DeviceEventKind::changed, id);
        if (!bytes) return;
        zmq::message_t message(bytes->data(), bytes->size());
        ReleaseMessageBytes(message);
        SendZmqMessage(message, *local.socket);
    } catch (const zmq::error_t& e) {
        if (!id.empty()) spdlog::error("ZMQ error occurred while sending message: {} (\"{}\")", e.num(), e.what());
    }
}

// The push order of the qualification strategies is the order in which they see the candidates.
// The manager creates sockets from the context later on, so the context must outlive it.
std::unique_ptr<IDeviceManager> CreateDeviceManager(zmq::context_t& context, const KivUuid& productUuid,
                                                    CombinedDeviceHardwareIds combinedDeviceIds) {
    std::vector<std::unique_ptr<IDiscoveryStrategy>> discovery;
    discovery.push_back(std::make_unique<DeviceDiscoveryStrategyCapx>());
    std::vector<std::unique_ptr<IQualificationStrategy>> qualification;
    qualification.push_back(std::make_unique<CirrusDeviceQualificationStrategy>(productUuid));
    qualification.push_back(std::make_unique<OstrelDeviceQualificationStrategy>(productUuid, combinedDeviceIds));
    qualification.push_back(std::make_unique<KivDeviceQualificationStrategy>(productUuid));
    auto monitor = std::make_unique<MonitorStrategyCapx>();
    return std::make_unique<DeviceManager>(std::move(discovery), std::move(qualification), std::move(monitor),
                                           context);
}

}  // namespace Kiv::Audio::DeviceManager
