// The request handler of the processing state: per device type, whether
// processing is on, the active content mode and the auto-mode flags. A SetState
// on a processing topic changes the state, writes the content mode and the
// basic auto mode into the endpoint stores and announces the state in its v2,
// v1 and v0 forms as PubState requests down the chain.
#pragma once

#include "kiv/device-manager/IKivEndpoint.h"
#include "kiv/hub-core/ProcessingStateTopic.h"
#include "kiv/hub-core/RequestHandler.h"
#include "kiv/tuning-model/TuningModel.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

// One device of the hub component's device list, as far as processing cares.
struct ProcessingDevice {
    std::string id;                         // endpoint id, UTF-8
    std::optional<std::int32_t> deviceType;  // of the device's schema endpoint; absent until qualified
};

// The hub component's devices and endpoints. Read under the hub mutex only.
class IProcessingDevices {
public:
    virtual ~IProcessingDevices() = default;
    virtual std::vector<ProcessingDevice> Devices() const = 0;
    virtual std::optional<std::string> DefaultRenderDeviceId() const = 0;
    // In endpoint-list order; owned by the hub component.
    virtual std::vector<IKivEndpoint*> Endpoints() = 0;
};

// The state of one device type: content mode, auto mode enabled and available,
// processing enabled.
using DeviceProcessingState = CorvelProcessingStateV2;

inline constexpr std::size_t kDeviceTypeCount = 3;  // headphones, internal speaker, external speaker

class ProcessingStateStore {
public:
    // Every record starts with the first content mode of the product (nil when
    // it has none), all flags false.
    ProcessingStateStore(const Kiv::Audio::ProductTuningModel::ProductConfiguration& product,
                         IProcessingDevices& devices, bool apoSupportsAutoMode);

    // Applies one processing topic's map (v1/v0 form or v2 form by the topic's
    // version); on success commits and writes the endpoints. Store failures
    // after the commit throw.
    CorvelReply SetProcessingState(std::int32_t protocolVersion, const ProcessingStateTopic& topic,
                                   const msgpack::object_map& values);

    // The record of the default render device's type; throws std::runtime_error
    // (std::bad_optional_access for a device that is not qualified).
    const DeviceProcessingState& GetActiveDeviceState() const;
    // Content mode and enabled of the active device; nil and false when there is none.
    CorvelProcessingStateV1 GetActiveProcessingState() const noexcept;

    // Writes the state of `deviceType` into the endpoint's store: the content
    // mode while processing is on for the type (nil while it is off) and the
    // basic auto mode. A type without a state gets nil and false. Store
    // failures throw KivPersistentStorageException.
    void ApplyToEndpoint(IKivEndpoint& endpoint, std::int32_t deviceType) const;

    const std::array<DeviceProcessingState, kDeviceTypeCount>& States() const noexcept { return m_states; }
    const KivUuid& ProductUuid() const noexcept { return m_productUuid; }

private:
    bool IsContentMode(const KivUuid& contentMode) const;
    void ApplyToEndpoints();

    KivUuid m_productUuid;
    std::vector<KivUuid> m_contentModes;
    IProcessingDevices& m_devices;
    bool m_apoSupportsAutoMode;
    std::array<DeviceProcessingState, kDeviceTypeCount> m_states{};
};

class ProcessingManager : public RequestHandler {
public:
    // `apoSupportsAutoMode`: whether the installed processing object is recent
    // enough for auto mode; the hub component decides it once.
    ProcessingManager(const Kiv::Audio::ProductTuningModel::ProductConfiguration& product,
                      IProcessingDevices& devices, bool apoSupportsAutoMode, RequestHandler* pSuccessor);

    // [under the hub mutex]
    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;

    // [under the hub mutex] Announces the v2, v1 and v0 forms down the chain;
    // true when all three were answered with Success.
    bool PublishProcessingState(msgpack::zone& zone);

    // The active device's content mode; nil when it cannot be determined.
    KivUuid GetActiveContentMode() const noexcept;

    const ProcessingStateStore& Store() const noexcept { return m_store; }

private:
    bool Announce(std::string topic, const msgpack::object& value, std::int32_t minimumVersion,
                  std::int32_t maximumVersion, bool persist, msgpack::zone& zone);

    ProcessingStateStore m_store;
    ProcessingStateTopic m_topic;
};
