// The device topology of audio endpoints as the system walks it: each
// endpoint, and each adapter filter behind it, is a device whose topology
// holds connectors and subunits (parts) joined by links; connectors of one
// device connect to connectors of another. Activated on an IMMDevice with
// IID_IDeviceTopology. Only the calls the system makes are here.
//
// The set-up side (a driver installation) writes each device's topology as
// "<root>/topology/<hex of the UTF-8 device id>/filter.txt"; see
// TopologyFilter. Selector settings are kept beside it, one file each.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/Unknown.h"

enum ConnectorType {
    Unknown_Connector = 0,
    Physical_Internal = 1,
    Physical_External = 2,
    Software_IO = 3,
    Software_Fixed = 4,
    Network = 5
};
enum DataFlow { In = 0, Out = 1 };
enum PartType { Connector = 0, Subunit = 1 };

inline constexpr IID IID_IDeviceTopology = Kiv::Platform::MakeGuid("2A07407E-6497-4A18-9787-32F79BD0D98F");
inline constexpr IID IID_IConnector = Kiv::Platform::MakeGuid("9C2C4058-23F5-41DE-877A-DF3AF236A09E");
inline constexpr IID IID_IPart = Kiv::Platform::MakeGuid("AE2DE0E4-5BCA-4F2D-AA46-5D13F8FDB3A9");
inline constexpr IID IID_IPartsList = Kiv::Platform::MakeGuid("6DAA848C-5EB0-45CC-AEA5-998A2CDA1FFB");
inline constexpr IID IID_IAudioInputSelector = Kiv::Platform::MakeGuid("4F03DC02-5E6E-4653-8F72-A030C123D598");
inline constexpr IID IID_IAudioOutputSelector = Kiv::Platform::MakeGuid("BB515F69-94A7-429E-8B9C-271B3F11A3AB");

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no such part, no path, not connected.
inline constexpr HRESULT E_TOPOLOGY_NOTFOUND = MakeHResult(0x80070490u);

struct IDeviceTopology;
struct IPartsList;

struct IPart : IUnknown {
    // [any thread] Connectors: 0x10000 | number; subunits: 0x20000 | number.
    STDMETHOD(GetLocalId)(UINT* id) = 0;
    STDMETHOD(GetPartType)(PartType* type) = 0;
    // [any thread] The parts whose links lead into (out of) this one, in link order.
    STDMETHOD(EnumPartsIncoming)(IPartsList** parts) = 0;
    STDMETHOD(EnumPartsOutgoing)(IPartsList** parts) = 0;
    STDMETHOD(GetTopologyObject)(IDeviceTopology** topology) = 0;
    // [any thread] IID_IAudioInputSelector / IID_IAudioOutputSelector on a
    // subunit of that kind; E_NOINTERFACE otherwise.
    STDMETHOD(Activate)(DWORD clsContext, REFIID iid, void** object) = 0;

protected:
    ~IPart() = default;
};

struct IPartsList : IUnknown {
    STDMETHOD(GetCount)(UINT* count) = 0;
    STDMETHOD(GetPart)(UINT index, IPart** part) = 0;

protected:
    ~IPartsList() = default;
};

// Queried from the IPart of a connector (and back).
struct IConnector : IUnknown {
    STDMETHOD(GetType)(ConnectorType* type) = 0;
    STDMETHOD(GetDataFlow)(DataFlow* flow) = 0;
    STDMETHOD(IsConnected)(BOOL* connected) = 0;
    // [any thread] The connector of the other device; E_TOPOLOGY_NOTFOUND when unconnected.
    STDMETHOD(GetConnectedTo)(IConnector** other) = 0;
    // [any thread] Strings allocated with CoTaskMemAlloc, freed by the caller.
    STDMETHOD(GetConnectorIdConnectedTo)(WCHAR** id) = 0;
    STDMETHOD(GetDeviceIdConnectedTo)(WCHAR** id) = 0;

protected:
    ~IConnector() = default;
};

struct IDeviceTopology : IUnknown {
    STDMETHOD(GetConnectorCount)(UINT* count) = 0;
    STDMETHOD(GetConnector)(UINT index, IConnector** connector) = 0;
    STDMETHOD(GetPartById)(UINT localId, IPart** part) = 0;
    // [any thread] Allocated with CoTaskMemAlloc, freed by the caller.
    STDMETHOD(GetDeviceId)(WCHAR** id) = 0;
    // [any thread] The parts along the links from one part to another, both
    // included; E_TOPOLOGY_NOTFOUND when no path leads there. This stand-in
    // carries one data type, so no path is mixed.
    STDMETHOD(GetSignalPath)(IPart* from, IPart* to, BOOL rejectMixedPaths, IPartsList** parts) = 0;

protected:
    ~IDeviceTopology() = default;
};

struct IAudioInputSelector : IUnknown {
    STDMETHOD(GetSelection)(UINT* localId) = 0;
    STDMETHOD(SetSelection)(UINT localId, const GUID* eventContext) = 0;

protected:
    ~IAudioInputSelector() = default;
};

struct IAudioOutputSelector : IUnknown {
    STDMETHOD(GetSelection)(UINT* localId) = 0;
    STDMETHOD(SetSelection)(UINT localId, const GUID* eventContext) = 0;

protected:
    ~IAudioOutputSelector() = default;
};

namespace Kiv::Platform {

inline constexpr UINT kConnectorIdBase = 0x10000;
inline constexpr UINT kSubunitIdBase = 0x20000;

// One device's topology, as a driver installation describes it.
struct TopologyFilter {
    struct Pin {
        UINT number = 0;
        ConnectorType type = Physical_Internal;
        DataFlow flow = Out;
        // The KS node the driver reports for the pin; none: the query fails.
        std::optional<ULONG> node;
        // The connector of another device this one is connected to.
        std::u16string connectedDevice;
        UINT connectedNumber = 0;
    };
    enum class Selector { None, Input, Output };
    struct Unit {
        UINT number = 0;
        Selector selector = Selector::None;
    };
    std::u16string deviceId;
    // The simulated DSP serving this device's driver requests; empty: none.
    std::string dspName;
    std::vector<Pin> connectors;  // in connector index order
    std::vector<Unit> subunits;
    // Signal links by local id, from -> to.
    std::vector<std::pair<UINT, UINT>> links;
};

// [any thread] Writes (replaces) the device's topology.
HRESULT AddTopologyFilter(const TopologyFilter& filter);
// [any thread] The description, when the device has one.
std::optional<TopologyFilter> FindTopologyFilter(std::u16string_view deviceId);
// [any thread] The selection a selector subunit holds (a local id); none until set.
std::optional<UINT> GetSelectorSetting(std::u16string_view deviceId, UINT subunitNumber);

// What IMMDevice::Activate does for IID_IDeviceTopology and IID_IKsControl on
// a device with a topology: E_NOINTERFACE for other ids, E_TOPOLOGY_NOTFOUND
// for a device without one.
HRESULT ActivateTopologyInterface(std::u16string_view deviceId, REFIID iid, void** object) noexcept;

}  // namespace Kiv::Platform
