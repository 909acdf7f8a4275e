// Discovery of the render endpoints and the three qualification strategies
// that decide which of them carry the product: Cirrus (combined SoundWire
// speakers), Ostrel (the codec vendor's combined device, whose device type is
// a registry value watched per endpoint) and Kiv (every other endpoint with
// the product's effects store). A strategy is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/device-manager/Device.h"
#include "kiv/hub-core/KivUuid.h"
#include "kiv/platform/Registry.h"

namespace Kiv::Audio::DeviceManager {

// [watcher thread] Told the id of an endpoint whose effect properties changed,
// and once an empty id when the watcher thread ends.
using DeviceChangedCallback = std::function<void(const std::string& id)>;

class IDiscoveryStrategy {
public:
    virtual ~IDiscoveryStrategy() = default;
    // The render endpoints in every state, in enumeration order, unfilled.
    virtual std::vector<Device> Discover() = 0;
    // The default render endpoint for the multimedia role.
    virtual std::optional<std::string> GetDefaultDevice() = 0;
};

class IQualificationStrategy {
public:
    virtual ~IQualificationStrategy() = default;
    virtual void SetDeviceChangedCallback(DeviceChangedCallback callback) = 0;
    // Moves the candidates it accepts, filled in, to `qualified`; both lists
    // end sorted by id. Throws KivAppException when the device enumerator
    // cannot be created.
    virtual void QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) = 0;
    // True when a watch of the endpoint was stopped (its thread joined).
    virtual bool StopMonitoringDevice(const std::string& id) = 0;
    virtual void StopMonitoring() = 0;
};

// The hardware ids (from the endpoint's matching device id) of the codec
// vendor's combined device. Settings of the hub; the defaults are
// VEN_C0DE and DEV_0C0B.
struct CombinedDeviceHardwareIds {
    std::uint16_t vendorId = 0xC0DE;
    std::uint16_t deviceId = 0x0C0B;
};

// Base of the four strategies: COM initialised on the constructing thread for
// the strategy's life (KivIllegalStateException "CoInitialize failed").
class ComInitialisedStrategy {
protected:
    ComInitialisedStrategy();
    ~ComInitialisedStrategy();
    ComInitialisedStrategy(const ComInitialisedStrategy&) = delete;
    ComInitialisedStrategy& operator=(const ComInitialisedStrategy&) = delete;
};

class DeviceDiscoveryStrategyCapx final : public IDiscoveryStrategy, private ComInitialisedStrategy {
public:
    std::vector<Device> Discover() override;
    std::optional<std::string> GetDefaultDevice() override;
};

// A strategy that watches nothing: the callback is ignored and no endpoint is
// ever monitored.
class UnwatchedQualificationStrategy : public IQualificationStrategy, private ComInitialisedStrategy {
public:
    explicit UnwatchedQualificationStrategy(const KivUuid& productUuid) : m_productUuid(productUuid) {}
    void SetDeviceChangedCallback(DeviceChangedCallback) override {}
    bool StopMonitoringDevice(const std::string&) override { return false; }
    void StopMonitoring() override {}

protected:
    KivUuid m_productUuid;
};

class KivDeviceQualificationStrategy final : public UnwatchedQualificationStrategy {
public:
    using UnwatchedQualificationStrategy::UnwatchedQualificationStrategy;
    void QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) override;
};

class CirrusDeviceQualificationStrategy final : public UnwatchedQualificationStrategy {
public:
    using UnwatchedQualificationStrategy::UnwatchedQualificationStrategy;
    void QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) override;
};

class OstrelDeviceQualificationStrategy final : public IQualificationStrategy, private ComInitialisedStrategy {
public:
    explicit OstrelDeviceQualificationStrategy(const KivUuid& productUuid, CombinedDeviceHardwareIds ids = {})
        : m_productUuid(productUuid), m_ids(ids) {}
    ~OstrelDeviceQualificationStrategy() override;

    void SetDeviceChangedCallback(DeviceChangedCallback callback) override { m_callback = std::move(callback); }
    void QualifyDevices(std::vector<Device>& candidates, std::vector<Device>& qualified) override;
    // Closes the watch's key (which wakes its thread), joins the thread and
    // keeps the entry without a watch.
    bool StopMonitoringDevice(const std::string& id) override;
    // Stops every watch in id order, then drops the callback.
    void StopMonitoring() override;

    // The device type the registry holds for the endpoint (0 internalSpeaker,
    // 1 headphones); starts watching the endpoint's effect properties when a
    // callback is set and it is not watched yet. Throws std::runtime_error.
    Kiv::Audio::ProductTuningModel::DeviceType GetOstrelCombinedDeviceStateFromRegistry(
        const std::string& id, const std::string& endpointGuid);
    bool IsWatching(const std::string& id) const;

private:
    // The open effect-properties key (null once closed) and its watcher thread.
    struct RegistryWatch {
        std::atomic<HKEY> key{nullptr};
        std::thread thread;
        ~RegistryWatch();
    };
    static void Watch(RegistryWatch* watch, HANDLE event, std::string id, DeviceChangedCallback callback);
    static void Stop(RegistryWatch& watch);
    void Populate(std::vector<Device>& devices);

    KivUuid m_productUuid;
    CombinedDeviceHardwareIds m_ids;
    // An entry without a watch is left when watching one endpoint stops.
    std::map<std::string, std::unique_ptr<RegistryWatch>> m_watches;
    DeviceChangedCallback m_callback;
};

}  // namespace Kiv::Audio::DeviceManager
