// The codec vendor's automatic mode: for a product whose configuration selects
// "ostrel", the "autoModeEnabled" flag of each device type in the version-2
// processing state is written as AutoModeEnabledKey into the common store of
// every endpoint of that device type the hub lists. A GetState asking for
// "autoModeEnabled" is answered with whether the installed processing object
// is new enough.
// [the hub's request thread, one call at a time]
#pragma once

#include "kiv/app-utils/FileVersion.h"
#include "kiv/platform/PropertyStore.h"
#include "kiv/user-settings/HandlerToolkit.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace Kiv::RequestHandler {

// "v2/processing/<product>/stateMap/"
std::string AutoModeProcessingKey();

using Kiv::PluginCore::AppUtils::IsApoVersionCapable;
using Kiv::PluginCore::AppUtils::MinimumApoVersion;

class IRegistryPropertyStore {
public:
    virtual ~IRegistryPropertyStore() = default;
    // Opens the common store of `clsid` on the endpoint, read-write.
    virtual HRESULT Open(const std::u16string& endpointId, const GUID& clsid) = 0;
    // E_UNEXPECTED when no store is open.
    virtual HRESULT SetBool(const PROPERTYKEY& key, bool value) = 0;
    virtual void Close() = 0;
};

// Over the endpoint's audio-effects property store.
class RegistryPropertyStore final : public IRegistryPropertyStore {
public:
    ~RegistryPropertyStore() override { Close(); }
    HRESULT Open(const std::u16string& endpointId, const GUID& clsid) override;
    HRESULT SetBool(const PROPERTYKEY& key, bool value) override;
    void Close() override;

private:
    IPropertyStore* m_store = nullptr;  // one reference
};

using RegistryPropertyStoreFactory = std::function<std::unique_ptr<IRegistryPropertyStore>()>;
// The installed processing object's file version, or none when it cannot be read.
using ApoVersionReader = std::function<std::optional<std::array<std::uint32_t, 4>>()>;

class AutoModeRequestHandler : public SubRequestHandler, public ProductConfigurableRequestHandler {
public:
    // Null factory: RegistryPropertyStore; null reader: the version is unknown
    // (the plug-in passes the installed processing object's reader).
    AutoModeRequestHandler(RequestHandler* successor, RegistryPropertyStoreFactory factory = nullptr,
                           ApoVersionReader versionReader = nullptr);

    CorvelReply HandleRequest(const CorvelRequest& request, msgpack::zone& zone) override;
    // Takes the auto selection mode of the first configuration only.
    void SetProductConfiguration(const Kiv::Audio::ProductTuningModel::ProductConfiguration& configuration) override;

    std::int32_t GetAutoSelectionMode() const noexcept { return m_autoSelectionMode; }
    bool IsApoCapable() const noexcept { return m_apoCapable; }

private:
    struct AutoModeState {
        std::int32_t deviceType;
        bool autoModeEnabled;
    };
    struct Assignment {
        bool autoModeEnabled;
        std::string endpointId;  // UTF-8, as the hub lists it
    };
    // Empty message when applied.
    std::string ApplyOstrelAutoMode(const CorvelRequestSetState& request, msgpack::zone& zone);
    std::vector<AutoModeState> CollectAutoModeStates(const CorvelRequestSetState& request);
    std::map<std::int32_t, std::vector<std::string>> GetDeviceInfo(msgpack::zone& zone);
    bool WriteAutoModeToEndpoints(const std::vector<Assignment>& assignments);

    RegistryPropertyStoreFactory m_factory;
    bool m_apoCapable = false;
    std::int32_t m_autoSelectionMode = 0;
};

}  // namespace Kiv::RequestHandler
